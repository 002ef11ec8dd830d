#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace teska::json {

class Value;

using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;

// An object keeps its members sorted by the bytes of their keys, so every
// writer produces the same text whatever order the members arrived in.
class Object {
  public:
    Object() = default;
    // Object{{"code", code}, {"message", text}}: as if each member were
    // inserted in turn, so for a key given twice the later value stays.
    Object(std::initializer_list<Member> members);

    // Sorts the members and keeps, for a key given more than once, the value
    // that came last. Used by the reader, which collects members in document
    // order; one sort beats one sorted insertion per member on large objects.
    static Object from_members(std::vector<Member> members);

    // Adds a member, replacing the value of an existing member with that key.
    void insert(std::string key, Value value);

    const Value* find(std::string_view key) const;
    // Defined below Value, where the member type is complete.
    std::size_t size() const;
    bool empty() const;
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

    friend bool operator==(const Object& a, const Object& b);

  private:
    std::vector<Member> members_;
};

// A JSON value. Numbers keep the kind they were read or built as: an unsigned
// integer, a negative integer, or a double.
class Value {
  public:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                 std::string, Array, Object>;

    Value() : storage_(nullptr) {}
    Value(std::nullptr_t) : storage_(nullptr) {}
    Value(bool b) : storage_(b) {}
    Value(std::uint64_t u) : storage_(u) {}
    Value(unsigned u) : storage_(static_cast<std::uint64_t>(u)) {}
    // A signed value that is not negative is held as unsigned, so that equal
    // numbers have one representation.
    Value(std::int64_t i) : storage_(i) { normalise_signed(); }
    Value(int i) : storage_(static_cast<std::int64_t>(i)) { normalise_signed(); }
    Value(double d) : storage_(d) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(Array a) : storage_(std::move(a)) {}
    Value(Object o) : storage_(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    bool is_bool() const { return std::holds_alternative<bool>(storage_); }
    bool is_unsigned() const { return std::holds_alternative<std::uint64_t>(storage_); }
    bool is_negative_integer() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool is_double() const { return std::holds_alternative<double>(storage_); }
    bool is_string() const { return std::holds_alternative<std::string>(storage_); }
    bool is_array() const { return std::holds_alternative<Array>(storage_); }
    bool is_object() const { return std::holds_alternative<Object>(storage_); }

    bool as_bool() const { return std::get<bool>(storage_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(storage_); }
    std::int64_t as_negative_integer() const { return std::get<std::int64_t>(storage_); }
    double as_double() const { return std::get<double>(storage_); }
    const std::string& as_string() const { return std::get<std::string>(storage_); }
    const Array& as_array() const { return std::get<Array>(storage_); }
    Array& as_array() { return std::get<Array>(storage_); }
    const Object& as_object() const { return std::get<Object>(storage_); }
    Object& as_object() { return std::get<Object>(storage_); }

    const Storage& storage() const { return storage_; }

    // Member lookup that yields nullptr when this is not an object or lacks
    // the key.
    const Value* find(std::string_view key) const {
        return is_object() ? as_object().find(key) : nullptr;
    }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    void normalise_signed() {
        auto i = std::get<std::int64_t>(storage_);
        if (i >= 0) storage_ = static_cast<std::uint64_t>(i);
    }

    Storage storage_;
};

// The member value for something that may be absent: the value, or null.
template <typename T>
Value value_or_null(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace teska::json
