/*
 * Gives GDAL's algorithms a band over in-memory values whose mask band is a byte buffer, filled
 * once from the values' own mask instead of at each read. `Over` or `AllValid` builds the Mask
 * first, an in-memory byte band over the caller's buffer. It then builds the Window, which passes
 * value I/O straight to `values` and hands out the Mask as its mask band. A cache flush marks the
 * Mask stale, and its next read refills the whole buffer from the values before serving it.
 */
#include "kept_mask.h"

#include <cstring>
#include <utility>

#include "memory_raster.h"

// The kept mask, as a band: reads serve what is kept, computed first where it is stale.
class KeptMaskWindow::Mask final : public GDALRasterBand {
  public:
    Mask(GDALRasterBand& values, GByte* mask, GDALDatasetUniquePtr kept)
        : values_(values), mask_(mask), kept_(std::move(kept)) {
        // Each block is one full row, so a block's y index is a row index.
        nRasterXSize = nBlockXSize = values.GetXSize();
        nRasterYSize = values.GetYSize();
        nBlockYSize = 1;
        eDataType = GDT_Byte;
    }

    CPLErr Compute() {
        // Overwrites the whole buffer from the values' own mask band; `stale_` is cleared only on
        // success, so a failed refill is tried again at the next read.
        if (NoDataMask(values_, mask_) != CE_None) return CE_Failure;
        stale_ = false;
        return CE_None;
    }

    CPLErr FlushCache(bool at_closing) override {
        // A flush that is not the closing one means values may have been written since; at closing
        // no read follows, so nothing is marked.
        if (!at_closing) stale_ = true;
        return CE_None;
    }

  protected:
    // The block is the full row `block_y`; going through IRasterIO makes block reads refill a
    // stale mask as well.
    CPLErr IReadBlock(int, int block_y, void* out) override {
        return IRasterIO(GF_Read, 0, block_y, nRasterXSize, 1, out, nRasterXSize, 1, GDT_Byte, 1,
                         nRasterXSize, nullptr);
    }
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* out, int out_width,
                     int out_height, GDALDataType type, GSpacing pixel_space, GSpacing line_space,
                     GDALRasterIOExtraArg* extra) override {
        // Writes are refused: the buffer changes only by a refill from the values.
        if (flag != GF_Read || (stale_ && Compute() != CE_None)) return CE_Failure;
        return kept_->GetRasterBand(1)->RasterIO(GF_Read, x, y, width, height, out, out_width,
                                                 out_height, type, pixel_space, line_space, extra);
    }

  private:
    GDALRasterBand& values_;
    // Held by the caller, width x height bytes row by row; it must outlive this band and `kept_`.
    GByte* const mask_;
    const GDALDatasetUniquePtr kept_;  // an in-memory band over `mask_`
    bool stale_ = false;
};

// The window's values, as a band of its own whose mask is the kept one.
class KeptMaskWindow::Window final : public GDALRasterBand {
  public:
    Window(GDALRasterBand& values, Mask& mask) : values_(values), mask_(mask) {
        nRasterXSize = nBlockXSize = values.GetXSize();
        nRasterYSize = values.GetYSize();
        nBlockYSize = 1;
        eDataType = values.GetRasterDataType();
        // Update access lets the fill write its values through this band into `values`.
        eAccess = GA_Update;
    }

    GDALRasterBand* GetMaskBand() override { return &mask_; }
    // Tells the algorithms this mask stands for the no-data value, as `values`' own mask would.
    int GetMaskFlags() override { return GMF_NODATA; }
    double GetNoDataValue(int* has) override { return values_.GetNoDataValue(has); }

  protected:
    CPLErr IReadBlock(int, int block_y, void* out) override {
        return values_.RasterIO(GF_Read, 0, block_y, nRasterXSize, 1, out, nRasterXSize, 1,
                                eDataType, 0, 0, nullptr);
    }
    // Block writes go straight to `values`; the Mask sees them only after a flush marks it stale.
    CPLErr IWriteBlock(int, int block_y, void* in) override {
        return values_.RasterIO(GF_Write, 0, block_y, nRasterXSize, 1, in, nRasterXSize, 1,
                                eDataType, 0, 0, nullptr);
    }
    CPLErr IRasterIO(GDALRWFlag flag, int x, int y, int width, int height, void* data,
                     int data_width, int data_height, GDALDataType type, GSpacing pixel_space,
                     GSpacing line_space, GDALRasterIOExtraArg* extra) override {
        return values_.RasterIO(flag, x, y, width, height, data, data_width, data_height, type,
                                pixel_space, line_space, extra);
    }

  private:
    GDALRasterBand& values_;
    Mask& mask_;
};

namespace {

std::unique_ptr<KeptMaskWindow::Mask> KeptMask(GDALRasterBand& values, GByte* mask) {
    GDALDatasetUniquePtr kept = MemoryRaster(values.GetXSize(), values.GetYSize());
    // Null when the in-memory dataset or its band over `mask` cannot be made.
    if (!kept || AddBandOver(*kept, GDT_Byte, mask) != CE_None) return nullptr;
    return std::make_unique<KeptMaskWindow::Mask>(values, mask, std::move(kept));
}

}  // namespace

std::unique_ptr<KeptMaskWindow> KeptMaskWindow::Over(GDALRasterBand& values, GByte* mask) {
    std::unique_ptr<KeptMaskWindow> window(new KeptMaskWindow());
    window->mask_ = KeptMask(values, mask);
    // A failed first computation gives no window at all.
    if (!window->mask_ || window->mask_->Compute() != CE_None) return nullptr;
    window->window_ = std::make_unique<Window>(values, *window->mask_);
    return window;
}

std::unique_ptr<KeptMaskWindow> KeptMaskWindow::AllValid(GDALRasterBand& values, GByte* mask) {
    std::unique_ptr<KeptMaskWindow> window(new KeptMaskWindow());
    window->mask_ = KeptMask(values, mask);
    if (!window->mask_) return nullptr;
    // Every pixel set valid (255) directly; the Mask starts not stale, so reads serve this until
    // the first flush.
    std::memset(mask, 255, static_cast<size_t>(values.GetXSize()) * values.GetYSize());
    window->window_ = std::make_unique<Window>(values, *window->mask_);
    return window;
}

// Members go in reverse order, so `window_`, which refers to `*mask_`, is destroyed before it.
KeptMaskWindow::~KeptMaskWindow() = default;

GDALRasterBand& KeptMaskWindow::band() { return *window_; }

CPLErr NoDataMask(GDALRasterBand& values, GByte* mask) {
    const int width = values.GetXSize(), height = values.GetYSize();
    GDALRasterBand& own = *values.GetMaskBand();
    // Each row lands at offset y x width in `mask`; a failed row stops the loop, leaving earlier
    // rows written.
    for (int y = 0; y < height; ++y)
        if (own.RasterIO(GF_Read, 0, y, width, 1, mask + static_cast<size_t>(y) * width, width, 1,
                         GDT_Byte, 0, 0, nullptr) != CE_None)
            return CE_Failure;
    return CE_None;
}
