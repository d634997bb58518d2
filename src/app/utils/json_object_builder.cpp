#include "app/utils/json_object_builder.h"

#include "app/utils/keyed_hash.h"

#include <atomic>
#include <string_view>

namespace zephra::utils {

namespace {

// Up to this many members a scan is cheaper than the index.
constexpr std::size_t kScannedMembers = 16;

std::size_t hash_of(std::string_view key) { return static_cast<std::size_t>(keyed_hash(key)); }

std::atomic<void (*)(std::size_t)> index_allocation_hook{nullptr};

}  // namespace

JsonObjectBuilder::JsonObjectBuilder() = default;

void JsonObjectBuilder::set_index_allocation_hook_for_tests(void (*hook)(std::size_t slots)) {
    index_allocation_hook.store(hook);
}

// The larger index is filled beside the current one and takes its place only
// when complete: a failed allocation leaves the builder as it was.
void JsonObjectBuilder::_grow_index() {
    const std::size_t size = slots_.empty() ? 4 * kScannedMembers : 2 * slots_.size();
    if (const auto hook = index_allocation_hook.load()) hook(size);
    std::vector<Slot> grown(size);
    const std::size_t mask = size - 1;
    const auto place = [&](std::size_t hash, std::size_t position) {
        std::size_t i = hash & mask;
        while (grown[i].position != 0) i = (i + 1) & mask;
        grown[i] = Slot{hash, position};
    };
    if (slots_.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i) place(hash_of(members_[i].first), i + 1);
    } else {
        for (const Slot& s : slots_)
            if (s.position != 0) place(s.hash, s.position);
    }
    slots_.swap(grown);
}

void JsonObjectBuilder::set(std::string key, Json value) {
    if (members_.size() < kScannedMembers) {
        for (Member& m : members_) {
            if (m.first == key) {
                m.second = std::move(value);
                return;
            }
        }
        members_.emplace_back(std::move(key), std::move(value));
        return;
    }
    if (2 * (members_.size() + 1) > slots_.size()) _grow_index();
    const std::size_t hash = hash_of(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        ++probes_;
        if (slots_[i].position == 0) break;
        Member& m = members_[slots_[i].position - 1];
        if (slots_[i].hash == hash && m.first == key) {
            m.second = std::move(value);
            return;
        }
    }
    members_.emplace_back(std::move(key), std::move(value));
    slots_[i] = Slot{hash, members_.size()};
}

Json JsonObjectBuilder::take() {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(members_.size());
    // Keys are unique here: append without the object's own lookup.
    for (Member& m : members_) object.emplace_back(std::move(m.first), std::move(m.second));
    members_.clear();
    slots_.clear();
    probes_ = 0;
    return out;
}

}  // namespace zephra::utils
