// The files a category selects, as the job holds them between its walk and
// the deletion: for a million files this is most of what the job keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sorvel {

struct Trail;

// One file that a category selects, with what the job needs to come back to
// exactly this file: its identity and the folders the walk opened to reach
// it.
struct Cand {
    std::string name;  // its own name, in `folder`
    // As the walk saw it: a file changed since then is no longer the one
    // selected (nor the one a backup holds), even where its inode is reused.
    platform::FileStamp stamp;
    std::shared_ptr<const Trail> folder;
    // Whose it is and its permission bits, so that an undo gives them back
    // (-1 and 0 where the system keeps access otherwise).
    std::int64_t owner = -1;
    std::int64_t group = -1;
    std::uint32_t mode = 0;

    std::int64_t size() const { return stamp.size; }
    // The walk root joined with the folders and the name.
    std::string path() const;
};

// The files in walk order. It grows a block at a time and never moves what
// it holds: a long list costs no spare room and no copy as it grows, and
// lists made on several tasks join by handing over their blocks.
class CandList {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Cand& operator[](std::size_t i) const;
    const Cand& back() const { return blocks_.back()->back(); }

    void push_back(Cand c);
    // Takes every file of `other`, in order, after these; `other` is left empty.
    void append(CandList&& other);
    // Keeps only the files `keep` answers true for, in order, in place.
    template <class Keep>
    void keepIf(Keep keep) {
        std::size_t wb = 0, wi = 0;  // where the next kept file goes
        for (auto& block : blocks_)
            for (Cand& c : *block) {
                if (!keep(static_cast<const Cand&>(c))) continue;
                if (wi == blocks_[wb]->size()) {
                    ++wb;
                    wi = 0;
                }
                Cand& to = (*blocks_[wb])[wi++];
                if (&to != &c) to = std::move(c);
            }
        truncate(wb, wi);
    }

    class Iterator {
    public:
        Iterator(const CandList& list, std::size_t block, std::size_t i) : list_(&list), block_(block), i_(i) {}
        const Cand& operator*() const { return (*list_->blocks_[block_])[i_]; }
        const Cand* operator->() const { return &**this; }
        Iterator& operator++() {
            if (++i_ == list_->blocks_[block_]->size()) {
                ++block_;
                i_ = 0;
            }
            return *this;
        }
        bool operator==(const Iterator& o) const { return block_ == o.block_ && i_ == o.i_; }

    private:
        const CandList* list_;
        std::size_t block_, i_;
    };
    Iterator begin() const { return {*this, 0, 0}; }
    Iterator end() const { return {*this, blocks_.size(), 0}; }

private:
    static constexpr std::size_t kBlock = 4096;
    // Keeps blocks [0, block) whole and the first `n` files of `block`.
    void truncate(std::size_t block, std::size_t n);
    // Every block holds at least one file; all but those handed over whole
    // are full. `starts_` is the index of each block's first file.
    std::vector<std::unique_ptr<std::vector<Cand>>> blocks_;
    std::vector<std::size_t> starts_;
    std::size_t size_ = 0;
};

}  // namespace sorvel
