#pragma once

#include "store/value.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorv {

class Record;
struct EntityDef;

class QueryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An argument for a %@, %d or %lld place in a predicate text.
struct PredicateArg {
    std::variant<Value, ObjectID, std::vector<Value>, std::vector<ObjectID>> v;

    PredicateArg() = default;
    PredicateArg(Value value) : v(std::move(value)) {}
    PredicateArg(const char* s) : v(Value(std::string(s))) {}
    PredicateArg(std::string s) : v(Value(std::move(s))) {}
    PredicateArg(int i) : v(Value(std::int64_t(i))) {}
    PredicateArg(std::int64_t i) : v(Value(i)) {}
    PredicateArg(double d) : v(Value(d)) {}
    PredicateArg(bool b) : v(Value(b)) {}
    PredicateArg(Date d) : v(Value(d)) {}
    PredicateArg(Decimal d) : v(Value(d)) {}
    PredicateArg(ObjectID id) : v(id) {}
    PredicateArg(const std::shared_ptr<Record>& record);
    PredicateArg(std::vector<Value> list) : v(std::move(list)) {}
    PredicateArg(const std::vector<std::string>& list);
    PredicateArg(std::vector<ObjectID> list) : v(std::move(list)) {}
};

enum class CompareOp { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, In, Like };

// A parsed predicate of the query language:
//   comparisons = == != < <= > >= => IN LIKE, ANY over a to-many link, key paths through
//   to-one links, NULL, AND / and / &&, OR / or / ||, parentheses; literals "text", numbers,
//   true/false, NULL and date("yyyy-MM-dd"); places %@ %d %lld filled from the arguments.
// Arguments are kept apart from the text and bound when the query runs.
class Predicate {
public:
    struct Node {
        enum class Kind { And, Or, Compare, True } kind = Kind::True;
        std::vector<std::shared_ptr<const Node>> children; // And, Or: two or more, a whole chain in one
        bool any = false;
        std::vector<std::string> path;
        CompareOp op = CompareOp::Equal;
        PredicateArg operand;
        bool operandIsNull = false;
    };

    // Deeper predicates would overflow SQLite's parser; a chain of n terms counts as log2 n.
    static constexpr int MaxNesting = 20;
    // SQLite plans a chain of comparisons in time quadratic in its length.
    static constexpr int MaxComparisons = 1000;
    // SQLite refuses GLOB patterns over 50,000 bytes, and '[' is written as three.
    static constexpr size_t MaxPatternBytes = 16000;

    Predicate() = default; // matches everything
    // Throws QueryError when the text does not parse or the arguments do not fit its places.
    static Predicate parse(std::string_view text, std::vector<PredicateArg> args = {});
    static Predicate conjunction(const Predicate& a, const Predicate& b);

    // Throws QueryError naming the first field or link the entity does not have.
    void validate(const EntityDef& entity) const;
    bool matchesAll() const { return !root_; }
    const Node* root() const { return root_.get(); }
    const std::string& text() const { return text_; }

private:
    std::shared_ptr<const Node> root_;
    std::string text_;
};

// Whole-value pattern match with * (any run) and ? (one character), case-sensitive.
bool likeMatch(std::string_view value, std::string_view pattern);

} // namespace zorv
