#include "app/utils/json_object_builder.h"

#include <functional>
#include <string_view>

namespace zephra::utils {

namespace {

// Up to this many members a scan is cheaper than the index.
constexpr std::size_t kScannedMembers = 16;

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

JsonObjectBuilder::JsonObjectBuilder() = default;

void JsonObjectBuilder::_index(std::size_t hash, std::size_t position) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = Slot{hash, position + 1};
}

void JsonObjectBuilder::_grow_index() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 4 * kScannedMembers : 2 * old.size(), Slot{});
    if (old.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i) _index(hash_of(members_[i].first), i);
        return;
    }
    for (const Slot& s : old)
        if (s.position != 0) _index(s.hash, s.position - 1);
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
    for (; slots_[i].position != 0; i = (i + 1) & mask) {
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
    return out;
}

}  // namespace zephra::utils
