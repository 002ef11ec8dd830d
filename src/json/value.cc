/*
 * Keeps an object's members in one vector, sorted by key with no key twice. Bulk building sorts
 * once and drops earlier duplicates, while single insertion and lookup use binary search. Those
 * searches find the right place only while that order holds.
 */
#include "json/value.h"

#include <algorithm>

namespace teska::json {

namespace {

bool key_less(const Member& a, const Member& b) { return a.first < b.first; }

}  // namespace

Object Object::from_members(std::vector<Member> members) {
    // The sort must be stable so that equal keys stay in arrival order: a:1, b:2, a:3 becomes a:1,
    // a:3, b:2, and a keeps 3.
    std::stable_sort(members.begin(), members.end(), key_less);
    // Within a run of equal keys the last one is the latest in the document.
    std::vector<Member> unique;
    unique.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        unique.push_back(std::move(members[i]));
    }
    Object object;
    object.members_ = std::move(unique);
    return object;
}

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(std::vector<Member>(members))) {}

void Object::insert(std::string key, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return;
    }
    // The search stopped at the first key not less than the new one, so inserting there keeps the
    // order.
    members_.emplace(it, std::move(key), std::move(value));
}

const Value* Object::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return m.first < k; });
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
}

}  // namespace teska::json
