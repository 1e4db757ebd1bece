#include "cleanup/candidates.h"

#include "cleanup/walk.h"

namespace sorvel {

std::string Cand::path() const {
    std::vector<const Trail*> way;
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

void CandList::push_back(Cand c) {
    if (size_ % kBlock == 0) {
        blocks_.push_back(std::make_unique<std::vector<Cand>>());
        blocks_.back()->reserve(kBlock);
    }
    blocks_.back()->push_back(std::move(c));
    ++size_;
}

void CandList::append(CandList&& other) {
    if (empty()) {
        *this = std::move(other);
        other = CandList();
        return;
    }
    for (auto& block : other.blocks_) {
        for (Cand& c : *block) push_back(std::move(c));
        block.reset();
    }
    other = CandList();
}

}  // namespace sorvel
