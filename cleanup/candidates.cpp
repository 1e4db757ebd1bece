/*
 * Rebuilds a file's path from its chain of folders, and keeps the file list as blocks whose first
 * indexes in `starts_` must stay in step with `blocks_` and `size_`.
 */
#include "cleanup/candidates.h"

#include <algorithm>

#include "cleanup/walk.h"

namespace sorvel {

std::string Cand::path() const {
    std::vector<const Trail*> way;
    // The chain runs from the file's folder up to the root, so the names are joined in reverse.
    for (const Trail* t = folder.get(); t; t = t->parent.get()) way.push_back(t);
    std::string p;
    const char sep = platform::pathSeparator();
    for (auto t = way.rbegin(); t != way.rend(); ++t) {
        if (!p.empty() && p.back() != sep) p += sep;
        p += (*t)->name;
    }
    if (!p.empty() && p.back() != sep) p += sep;
    p += name;
    return p;
}

const Cand& CandList::operator[](std::size_t i) const {
    // The block before the first one that starts past `i` holds it: with starts 0, 4096 and 5000,
    // index 4096 gives block 1, offset 0. `i` must be below `size()`.
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), i);
    const auto b = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return (*blocks_[b])[i - starts_[b]];
}

void CandList::push_back(Cand c) {
    if (blocks_.empty() || blocks_.back()->size() == blocks_.back()->capacity()) {
        blocks_.push_back(std::make_unique<std::vector<Cand>>());
        blocks_.back()->reserve(kBlock);
        starts_.push_back(size_);
    }
    blocks_.back()->push_back(std::move(c));
    ++size_;
}

void CandList::append(CandList&& other) {
    for (auto& block : other.blocks_) {
        starts_.push_back(size_);
        size_ += block->size();
        blocks_.push_back(std::move(block));
    }
    // The moved-out blocks leave null pointers and a stale count behind, so `other` is reset
    // whole.
    other = CandList();
}

void CandList::truncate(std::size_t block, std::size_t n) {
    // An empty block would break indexing and iteration, so it goes too.
    if (block < blocks_.size() && n == 0) {
        blocks_.resize(block);
    } else if (block < blocks_.size()) {
        blocks_[block]->resize(n);
        blocks_.resize(block + 1);
    }
    if (blocks_.empty()) {
        *this = CandList();
        return;
    }
    // Blocks before the cut keep their sizes, so their starts still hold.
    starts_.resize(blocks_.size());
    size_ = starts_.back() + blocks_.back()->size();
}

}  // namespace sorvel
