// What one scan or one job must leave alone. The never-touch entries are
// judged twice: as spelled (the lexical guards of rules.h, on every folder
// and file of a walk) and, for each walk root, where they and the root
// really are, links and bind mounts resolved. The second test only ever
// protects more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cleanup/records.h"
#include "cleanup/rules.h"
#include "platform/platform.h"

namespace sorvel {

struct Guard {
    struct Place {
        std::string key;        // comparison key of the real path
        std::string volume;     // the file system
        std::string volumeKey;  // comparison key of the place within it
        bool volumeKnown = false;
        platform::FileId id;
    };
    NeverList never;            // the lexical keys, in the order of the entries
    std::vector<Place> places;  // where the entries that exist really are
};

// The never-touch entries of the rule set, placeholders expanded.
Guard guardOf(const Rules& rules);
// One more folder to leave alone, taken as written (a backup folder).
void alsoProtect(Guard& guard, const std::string& folder);
// Every backup folder used so far: its archives may be the only copy left
// of what a job deleted. The error of a list that cannot be read whole; the
// folders that hold the marker stay protected through it all the same.
MaybeError protectBackupFolders(Guard& guard);

// Why a walk root is passed over; Walk when it may be walked.
enum class RootVerdict {
    Walk,
    Protected,    // as spelled: is, contains or lies in a never-touch entry
    LeadsInside,  // where it really is: is, contains or lies in one
    ForeignLink,  // a link on the way belongs to another account
    Gone,         // it cannot be resolved any more
    Unreliable,   // on a file system that cannot promise the identity and in-use tests
    BackupFolder, // it lies in a folder that holds the backups' marker (Marker::Ours)
};

// Judges a root, lexically cleaned. When it may be walked, `judged` is the
// folder or file that was judged, which the walk must open and no other.
// `unreliableKind`, when given, gets the kind of file system of an Unreliable root.
// `notOurMarker`, when given, is set when the root or a folder above it
// holds an entry named as the backups' marker that is no marker
// (Marker::NotOurs), and no marker protects the root.
RootVerdict judgeRoot(const Guard& guard, const std::string& root, platform::FileId* judged,
                      std::string* unreliableKind = nullptr, bool* notOurMarker = nullptr);

// Judges where a folder is now, as a root is judged: a folder moved into a
// protected one, or around one, is no longer to be emptied.
RootVerdict judgePlace(const Guard& guard, const platform::RealPlace& place);

// The path is a never-touch entry or lies in one, as spelled or where it
// really is (the backup folder a job would write into, which need not exist).
bool guarded(const Guard& guard, const std::string& path);

// The kind of file system that the path (or, for one that does not exist
// yet, its nearest folder) lies on, when it is one that cannot promise the
// identity and in-use tests; empty otherwise.
std::string unreliableKindAt(const std::string& path);

}  // namespace sorvel
