#include "row_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include <cpl_error.h>

namespace {

// The write-back feeds the stream on one thread; two threads keep up with it where one did not:
// at Float32 8000² with 3 levels, one thread computed for 0.56 s while the write-back took 0.25 s.
constexpr int kThreads = 2;

}  // namespace

RowStream::RowStream(Shape shape, std::vector<Span> spans, Compute compute, Keep keep)
    : shape_(shape),
      spans_(std::move(spans)),
      compute_(std::move(compute)),
      keep_(std::move(keep)) {
    const int down = (shape_.height + shape_.block_height - 1) / shape_.block_height;
    wanted_.assign(down, 0);
    int widest = 0;
    for (const Span& span : spans_) {
        for (int by = span.first / shape_.block_height; by * shape_.block_height < span.end; ++by)
            wanted_[by] = 1;
        widest = std::max(widest, span.end - span.first);
    }
    // The block rows a span may straddle, and the one being handed over.
    most_held_ = static_cast<std::size_t>(widest / shape_.block_height + 2);
    gathered_.assign(spans_.size(), 0);
    try {
        while (threads_.size() < kThreads) threads_.emplace_back(&RowStream::Run, this);
    } catch (const std::system_error&) {
        if (threads_.empty()) failed_ = stopped_ = true;  // else the one there is does every job
    }
}

RowStream::~RowStream() {
    Stop();
    for (std::thread& thread : threads_) thread.join();
    held_.clear();  // while the spare block rows are there to take them back
}

void RowStream::Stop() {
    const std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    changed_.notify_all();
}

void RowStream::Recycle(std::vector<GByte>* chunk) {
    {
        const std::lock_guard<std::mutex> hold(spare_lock_);
        // The write-back fills one block row at a time: two spare ones are enough.
        if (spare_.size() < 2) spare_.push_back(std::move(*chunk));
    }
    delete chunk;
}

bool RowStream::Wants(int block_y) const {
    return block_y >= 0 && block_y < static_cast<int>(wanted_.size()) && wanted_[block_y];
}

void RowStream::Take(int block_x, int block_y, const GByte* block) {
    const int left = block_x * shape_.block_width, top = block_y * shape_.block_height;
    const int width = std::min(shape_.block_width, shape_.width - left);
    const int rows = std::min(shape_.block_height, shape_.height - top);
    const std::size_t row_bytes = static_cast<std::size_t>(shape_.width) * shape_.pixel_bytes;
    assembling_.resize(row_bytes * rows);
    const std::size_t block_row_bytes =
        static_cast<std::size_t>(shape_.block_width) * shape_.pixel_bytes;
    for (int y = 0; y < rows; ++y)
        std::memcpy(
            &assembling_[row_bytes * y + static_cast<std::size_t>(left) * shape_.pixel_bytes],
            block + block_row_bytes * y, static_cast<std::size_t>(width) * shape_.pixel_bytes);
    if (left + width < shape_.width) return;
    // A block row's memory, once no job needs it, goes to the next one: fresh memory would cost
    // the write-back a page fault every few kilobytes.
    const Chunk chunk(new std::vector<GByte>(std::move(assembling_)),
                      [this](std::vector<GByte>* done) { Recycle(done); });
    {
        const std::lock_guard<std::mutex> hold(spare_lock_);
        assembling_ = spare_.empty() ? std::vector<GByte>() : std::move(spare_.back());
        if (!spare_.empty()) spare_.pop_back();
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopped_ || held_.size() < most_held_; });
    if (stopped_) return;
    held_[block_y] = std::move(chunk);
    changed_.notify_all();
}

bool RowStream::Finish() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        all_handed_ = true;
        changed_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return !failed_;
}

// Waits for the block rows of job `index`'s span, and points `data` at its rows: in the one block
// row that holds them all, kept in `whole` meanwhile, or else copied out of them into `rows`,
// outside the lock. The block rows that no job still to gather needs are dropped. False when one
// never comes.
bool RowStream::Gather(std::size_t index, std::vector<GByte>& rows, Chunk& whole,
                       const GByte*& data) {
    const Span& span = spans_[index];
    const int bh = shape_.block_height;
    const int first = span.first / bh, last = (span.end - 1) / bh;
    std::vector<Chunk> chunks;
    {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] {
            return stopped_ || all_handed_ || (held_.count(first) && held_.rbegin()->first >= last);
        });
        if (stopped_) return false;
        for (int by = first; by <= last; ++by) {
            const auto found = held_.find(by);
            if (found == held_.end()) return false;
            chunks.push_back(found->second);
        }
        gathered_[index] = 1;
        while (ungathered_ < spans_.size() && gathered_[ungathered_]) ++ungathered_;
        const int keep = ungathered_ < spans_.size() ? spans_[ungathered_].first / bh
                                                     : static_cast<int>(wanted_.size());
        held_.erase(held_.begin(), held_.lower_bound(keep));
        changed_.notify_all();
    }
    const std::size_t row_bytes = static_cast<std::size_t>(shape_.width) * shape_.pixel_bytes;
    if (first == last) {
        whole = chunks[0];
        data = whole->data() + row_bytes * (span.first - first * bh);
        return true;
    }
    rows.resize(row_bytes * (span.end - span.first));
    data = rows.data();
    for (int by = first; by <= last; ++by) {
        const int from = std::max(span.first, by * bh), to = std::min(span.end, (by + 1) * bh);
        std::memcpy(&rows[row_bytes * (from - span.first)],
                    chunks[by - first]->data() + row_bytes * (from - by * bh),
                    row_bytes * (to - from));
    }
    return true;
}

// Waits until the jobs before `index` are kept. False when the stream stopped meanwhile.
bool RowStream::WaitTurn(std::size_t index) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopped_ || kept_ == index; });
    return !stopped_;
}

// A thread: the next job not taken yet, once its rows are there, and so on. Its GDAL errors stay
// quiet: a failed job leaves the work to after the write-back.
void RowStream::Run() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    std::vector<GByte> rows, result;
    for (;;) {
        Chunk whole;
        const GByte* data = nullptr;
        std::size_t i = 0;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            if (stopped_ || next_ == spans_.size()) break;
            i = next_++;
        }
        bool done = false;
        try {
            done = Gather(i, rows, whole, data) && compute_(i, data, result);
            whole.reset();  // its memory goes to the next block row the write-back hands over
            done = done && WaitTurn(i) && keep_(i, std::move(result));
        } catch (const std::bad_alloc&) {
            done = false;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        if (!done) {
            failed_ = stopped_ = true;
            held_.clear();
            changed_.notify_all();
            break;
        }
        ++kept_;
        changed_.notify_all();
    }
    CPLPopErrorHandler();
}
