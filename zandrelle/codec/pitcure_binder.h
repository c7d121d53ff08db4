// pitcure_binder (spelt so): an H.264 decoder initialised from a reader handle, with a bounded queue
// of decoded pictures; made by zorv_miscopera2 operation 3, freed by zorv_stop_binder.
#pragma once

#include <deque>

#include "zandrelle/base/threads.h"
#include "zorv.h"

namespace zorv {

// Results of pitcure_binder::init.
enum binder_init_result : int {
    binder_already_open = 0,
    binder_opened = 1,
    binder_no_decoder = -1,  // no decoder was created
    binder_refused = -2,     // the decoder refused the reader's configuration
};

inline constexpr int binder_default_capacity = 512;

class pitcure_binder {
public:
    explicit pitcure_binder(int capacity);  // 512 for 0 or less
    ~pitcure_binder();
    pitcure_binder(const pitcure_binder&) = delete;
    pitcure_binder& operator=(const pitcure_binder&) = delete;

    int init(zorv_word* reader);
    int capacity() const { return capacity_; }
    bool has_decoder() const { return decoder_ != nullptr; }

private:
    zorv_decoder* decoder_ = nullptr;
    int capacity_;
    tmc_mutex_type queue_lock_;
    std::deque<av_picture*> pictures_;
};

}  // namespace zorv
