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
// it holds, so that a long list costs no spare room and no copy as it grows.
class CandList {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Cand& operator[](std::size_t i) const { return (*blocks_[i / kBlock])[i % kBlock]; }
    const Cand& back() const { return (*this)[size_ - 1]; }

    void push_back(Cand c);
    // Takes every file of `other`, in order, after these; `other` is left
    // empty, and gives back its room as it goes.
    void append(CandList&& other);
    // Keeps only the files `keep` answers true for, in order.
    template <class Keep>
    void keepIf(Keep keep) {
        CandList kept;
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            for (Cand& c : *blocks_[b])
                if (keep(static_cast<const Cand&>(c))) kept.push_back(std::move(c));
            blocks_[b].reset();
        }
        *this = std::move(kept);
    }

    class Iterator {
    public:
        Iterator(const CandList& list, std::size_t i) : list_(&list), i_(i) {}
        const Cand& operator*() const { return (*list_)[i_]; }
        const Cand* operator->() const { return &(*list_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }

    private:
        const CandList* list_;
        std::size_t i_;
    };
    Iterator begin() const { return {*this, 0}; }
    Iterator end() const { return {*this, size_}; }

private:
    static constexpr std::size_t kBlock = 4096;
    std::vector<std::unique_ptr<std::vector<Cand>>> blocks_;  // each reserved to kBlock, all full but the last
    std::size_t size_ = 0;
};

}  // namespace sorvel
