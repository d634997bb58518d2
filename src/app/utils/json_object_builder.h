#pragma once

// Building a JSON object member by member from text that is being read.
//
// `Json` keeps an object's members in a vector and finds a key by a linear
// scan, so `object[key] = value` for n distinct keys costs n²/2 comparisons,
// and a member already in the vector is copied whole (its key is const, so
// it cannot be moved) each time the vector grows. The builder keeps the
// members in a vector of its own with a hashed index of their keys and moves
// them into the object once, at the end: n members cost O(n), whatever their
// size. The keys' hash is keyed per process (`utils::keyed_hash`), so no set
// of names chosen by a sender shares one hash and turns the index into a
// list.

#include "app/utils/json_text.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zephra::utils {

class JsonObjectBuilder final {
public:
    JsonObjectBuilder();
    JsonObjectBuilder(const JsonObjectBuilder&) = delete;
    JsonObjectBuilder& operator=(const JsonObjectBuilder&) = delete;

    // Adds a member at the end; a key given before keeps its place and takes
    // the new value, as `object[key] = value` does.
    void set(std::string key, Json value);
    std::size_t size() const { return members_.size(); }
    // Slots of the index `set` has looked at so far: about one per member
    // while keys spread well, n²/2 for n keys that share one slot.
    std::size_t probes() const { return probes_; }
    // The object, members in the order their keys were first given. The
    // builder is empty afterwards.
    Json take();

    // Tests: called with the size of every larger index just before it is
    // allocated, in the place of an allocation that fails when it throws.
    // A `set` that throws leaves the builder as it was.
    static void set_index_allocation_hook_for_tests(void (*hook)(std::size_t slots));

private:
    using Member = std::pair<std::string, Json>;
    // One slot of the open-addressing index: a key's hash and its position
    // in members_ plus one (0: an empty slot). The hash is kept so that a
    // probe or a regrowth reads no key that cannot match.
    struct Slot {
        std::size_t hash = 0;
        std::size_t position = 0;
    };

    void _grow_index();

    std::vector<Member> members_;
    // Built once the object is large enough that a scan costs more than
    // hashing; a power of two in size, at most half full.
    std::vector<Slot> slots_;
    std::size_t probes_ = 0;
};

}  // namespace zephra::utils
