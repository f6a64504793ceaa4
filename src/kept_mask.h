#pragma once

#include <memory>

#include <gdal_priv.h>

// A window of band 1 in memory as GDAL's algorithms see it, where band 1's mask is its no-data
// value: the window's values, whose mask is GDAL's own no-data mask computed over the whole window
// once and kept, instead of computed again at each read. The library computes such a mask from
// the values at every read, and its fill reads each row's mask three times (its two passes and its
// smoothing, GDAL 3.6 to 3.13), which with the strip's own read for the gap map took a fifth of
// the fill's time. Kept, it is computed twice: for the gap map and the two passes, and for the
// smoothing. Where the values are known to hold no gap, as the first overview level's source rows
// often are, the mask is not computed at all.
//
// The kept mask is the one the library would compute, because the fill reads a row's mask before
// it writes that row's values, and flushes the mask (GDALFlushRasterCache) once the values are
// filled, before its smoothing reads it again; the overviews' resampling only reads. A flush marks
// the kept mask stale, and the next read computes it again, once, from the values as they are.
class KeptMaskWindow {
  public:
    // Over `values`, an in-memory band with band 1's no-data value, with its mask kept in `mask`
    // (one byte a pixel, row by row), computed now. Null, with a GDAL error raised, when the mask
    // cannot be computed.
    static std::unique_ptr<KeptMaskWindow> Over(GDALRasterBand& values, GByte* mask);
    // The same where `values` are known to hold no no-data value (the gaps-left count of the
    // strips, in GDAL's own terms, says so): the mask, all valid, is set, not computed.
    static std::unique_ptr<KeptMaskWindow> AllValid(GDALRasterBand& values, GByte* mask);
    ~KeptMaskWindow();
    KeptMaskWindow(const KeptMaskWindow&) = delete;
    KeptMaskWindow& operator=(const KeptMaskWindow&) = delete;

    // The window: `values`, with the kept mask as its mask band.
    GDALRasterBand& band();

    class Mask;
    class Window;

  private:
    KeptMaskWindow() = default;
    std::unique_ptr<Mask> mask_;
    std::unique_ptr<Window> window_;
};

// GDAL's no-data mask of `values` (an in-memory band with the no-data value), one byte a pixel,
// row by row, into `mask`. A row at a time, as the fill reads it: the library copies the values
// it compares into a buffer of its own, which then stays in the processor's cache (a fifth faster
// than 64 rows at a time).
CPLErr NoDataMask(GDALRasterBand& values, GByte* mask);
