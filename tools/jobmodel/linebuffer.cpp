// SPDX-License-Identifier: MIT
#include "jobmodel/linebuffer.h"

#include <algorithm>
#include <cstring>

namespace jobmodel {

LineBuffer::LineBuffer(Source source, void *context, size_t readSize)
    : source_(source), context_(context),
      readSize_(std::min(std::max<size_t>(readSize, 1), READ_SIZE)),
      bytes_(new char[CARRY_MAX + READ_SIZE + SLACK]), begin_(bytes_.get()), end_(bytes_.get()) {
    memset(end_, 0, SLACK);
}

long LineBuffer::fill() {
    if (over_) {
        return 0;
    }
    const size_t left = (size_t)(end_ - begin_);
    if (begin_ != bytes_.get()) {
        memmove(bytes_.get(), begin_, left);
        begin_ = bytes_.get();
        end_ = begin_ + left;
    }
    const size_t room = CARRY_MAX + READ_SIZE - left;
    const long n = source_(context_, end_, std::min(readSize_, room), &error_);
    if (n <= 0) {
        over_ = true;
        if (n < 0 && error_ != nullptr) {
            return -1;
        }
        error_ = nullptr;
        return 0;
    }
    end_ += n;
    memset(end_, 0, SLACK);
    return n;
}

} // namespace jobmodel
