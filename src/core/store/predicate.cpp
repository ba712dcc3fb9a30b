/*
 * Turns predicate text into a tree of Predicate::Node and checks it. tokenize splits the text into
 * tokens that end with an End token. Parser builds OR chains of AND chains over comparisons and
 * consumes the PredicateArg list in the order its places appear. Predicate::parse adds checks for
 * UTF-8 and total nesting. validate later checks each comparison's key path against an entity's
 * fields and links. likeMatch is the in-memory wildcard matcher. Every refusal is a QueryError
 * whose message quotes the predicate through quoted().
 */
#include "store/predicate.h"

#include "store/record.h"
#include "store/schema.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <unicode/ustring.h>

namespace zorv {

// A null record becomes the same empty Value that NULL in the text produces, so parseOperand marks
// the place as NULL.
PredicateArg::PredicateArg(const std::shared_ptr<Record>& record)
{
    if (record)
        v = record->objectID();
    else
        v = Value{};
}

// Each text becomes a string Value, so the list can follow IN like any other value list.
PredicateArg::PredicateArg(const std::vector<std::string>& list)
{
    std::vector<Value> values;
    values.reserve(list.size());
    for (const auto& s : list)
        values.emplace_back(s);
    v = std::move(values);
}

namespace {

// Messages quote the predicate cut short, a hostile one may be megabytes long, and with
// control characters shown as '?', a NUL would end the message.
std::string quoted(std::string_view text)
{
    // The text is cut at 60 bytes, then the cut steps back over UTF-8 continuation bytes
    // (10xxxxxx) so no character is split. For example, an 'é' that occupies bytes 59 and 60 moves
    // the cut to 59 and is dropped whole.
    constexpr size_t keep = 60;
    size_t cut = text.size();
    if (cut > keep) {
        cut = keep;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
    }
    std::string out = "\"" + std::string(text.substr(0, cut)) + (cut < text.size() ? "...\"" : "\"");
    // Only bytes below 0x20 and 0x7F are replaced, so multi-byte UTF-8 characters are left intact.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

enum class Tok { Ident, String, Number, Place, Op, LParen, RParen, LBrace, RBrace, Comma, End };

// pos is the byte offset where the token starts; messages report it one-based. The End token
// carries the text's length.
struct Token {
    Tok type;
    std::string text;
    size_t pos;
};

// Case-insensitive comparison for ASCII keywords only; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Always returns at least the End token. It throws at the first unknown character, unterminated
// text, unknown % place or lone '&', '|' or '!', reporting position i + 1.
std::vector<Token> tokenize(std::string_view s)
{
    std::vector<Token> out;
    size_t i = 0;
    auto error = [&](const std::string& what) {
        throw QueryError("predicate " + quoted(s) + ": " + what + " at position " + std::to_string(i + 1));
    };
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        size_t start = i;
        // Identifiers may contain dots, so a whole key path such as a.b.c is one token;
        // parsePrimary splits it later.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.'))
                ++i;
            out.push_back({Tok::Ident, std::string(s.substr(start, i - start)), start});
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '-' && i + 1 < s.size() && (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.'))) {
            ++i;
            // Digits and dots are gathered loosely, so something like 1.2.3 is one Number token;
            // literal() decides whether it is a number.
            while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'))
                ++i;
            // The exponent may carry a sign. Whatever digits follow are taken as written and left
            // for literal() to judge.
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                ++i;
                if (i < s.size() && (s[i] == '+' || s[i] == '-'))
                    ++i;
                while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
                    ++i;
            }
            out.push_back({Tok::Number, std::string(s.substr(start, i - start)), start});
        } else if (c == '"' || c == '\'') {
            std::string text;
            ++i;
            bool closed = false;
            while (i < s.size()) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    text += s[i + 1];
                    i += 2;
                } else if (s[i] == c) {
                    ++i;
                    closed = true;
                    break;
                } else {
                    text += s[i++];
                }
            }
            if (!closed) {
                // Moves i back so the error points at the opening quote rather than at the end of
                // the input.
                i = start;
                error("unterminated text");
            }
            out.push_back({Tok::String, std::move(text), start});
        } else if (c == '%') {
            // Only these six places are known; anything else, such as %s, leaves i at start and
            // raises 'unknown argument place'.
            for (std::string_view p : {"%@", "%lld", "%ld", "%d", "%i", "%f"}) {
                if (s.substr(i, p.size()) == p) {
                    out.push_back({Tok::Place, std::string(p), start});
                    i += p.size();
                    break;
                }
            }
            if (i == start)
                error("unknown argument place");
        } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',') {
            Tok t = c == '(' ? Tok::LParen : c == ')' ? Tok::RParen : c == '{' ? Tok::LBrace : c == '}' ? Tok::RBrace : Tok::Comma;
            out.push_back({t, std::string(1, c), start});
            ++i;
        } else if (c == '&' || c == '|') {
            if (i + 1 < s.size() && s[i + 1] == c) {
                // These are emitted as the identifiers AND and OR, so keyword() treats && and ||
                // exactly like the words.
                out.push_back({Tok::Ident, c == '&' ? "AND" : "OR", start});
                i += 2;
            } else {
                error("unexpected '" + std::string(1, c) + "'");
            }
        } else if (c == '=' || c == '<' || c == '>' || c == '!') {
            // A second character is joined only for the listed pairs. '<>' means not-equal, and
            // '=>' and '=<' are spellings of >= and <=. Any other pair, such as '>>', becomes two
            // one-character tokens, and a '!' not followed by '=' is refused.
            std::string op(1, c);
            if (i + 1 < s.size() && (s[i + 1] == '=' || s[i + 1] == '>' || s[i + 1] == '<')) {
                std::string two = std::string(s.substr(i, 2));
                if (two == "==" || two == "<=" || two == ">=" || two == "=>" || two == "=<" || two == "!=" || two == "<>")
                    op = two;
            }
            if (op == "!")
                error("unexpected '!'");
            out.push_back({Tok::Op, op, start});
            i += op.size();
        } else {
            error("unexpected character '" + std::string(1, c) + "'");
        }
    }
    out.push_back({Tok::End, "", s.size()});
    return out;
}

// Accepts exactly yyyy-MM-dd: ten characters with dashes at offsets 4 and 7. from_chars must
// consume each whole part. Returns midnight UTC of that day.
std::optional<Date> parseDay(std::string_view text)
{
    int y = 0, m = 0, d = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto num = [&](size_t pos, size_t len, int& out) {
        auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
        return ec == std::errc() && p == text.data() + pos + len;
    };
    if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // timegm rolls an out-of-range day into the next month, so the round trip through gmtime_r
    // catches, for example, a 31st in a 30-day month, which comes back as the 1st.
    time_t t = timegm(&tm);
    std::tm back{};
    gmtime_r(&t, &back);
    if (back.tm_mday != d || back.tm_mon != m - 1)
        return std::nullopt;
    return Date::fromUnix(static_cast<double>(t));
}

// Recursive-descent parser over toks_. peek() and take() index the vector directly and rely on the
// End token being last. The argument list is consumed in place order through nextArg_.
class Parser {
public:
    Parser(std::string_view text, std::vector<PredicateArg> args) : text_(text), toks_(tokenize(text)), args_(std::move(args)) {}

    // After the tree is built, every token must be used and every argument must have had a place.
    // Extra arguments are refused just like missing ones.
    std::shared_ptr<const Predicate::Node> parse()
    {
        auto node = parseOr();
        if (peek().type != Tok::End)
            error("unexpected \"" + peek().text + "\"");
        if (nextArg_ != args_.size())
            throw QueryError("predicate " + quoted(text_) + ": " + std::to_string(args_.size()) +
                             " arguments given for " + std::to_string(nextArg_) + " places");
        return node;
    }

private:
    using NodePtr = std::shared_ptr<Predicate::Node>;

    const Token& peek() const { return toks_[pos_]; }
    const Token& take() { return toks_[pos_++]; }
    bool keyword(std::string_view k) const { return peek().type == Tok::Ident && iequals(peek().text, k); }

    // The reported position is that of the current token, one-based.
    [[noreturn]] void error(const std::string& what) const
    {
        throw QueryError("predicate " + quoted(text_) + ": " + what + " at position " + std::to_string(peek().pos + 1));
    }

    // Chains of AND or OR become one node with many children, so that neither this parser
    // nor the evaluators recurse once per term.
    NodePtr parseGroup(Predicate::Node::Kind kind)
    {
        using K = Predicate::Node::Kind;
        // OR operands are AND groups and AND operands are primaries, which gives AND the higher
        // precedence: a OR b AND c reads as a OR (b AND c).
        auto operand = [&] { return kind == K::Or ? parseGroup(K::And) : parsePrimary(); };
        NodePtr first = operand();
        if (!keyword(kind == K::Or ? "OR" : "AND"))
            return first;
        auto n = std::make_shared<Predicate::Node>();
        n->kind = kind;
        auto add = [&](NodePtr child) {
            // A child of the same kind is merged in. This happens with a parenthesized chain: a
            // AND (b AND c) gives one AND node with three children.
            if (child->kind == kind)
                n->children.insert(n->children.end(), child->children.begin(), child->children.end());
            else
                n->children.push_back(std::move(child));
        };
        add(std::move(first));
        while (keyword(kind == K::Or ? "OR" : "AND")) {
            take();
            add(operand());
        }
        return n;
    }

    NodePtr parseOr() { return parseGroup(Predicate::Node::Kind::Or); }

    NodePtr parsePrimary()
    {
        if (peek().type == Tok::LParen) {
            // depth_ counts only the parentheses that are currently open and is lowered again on
            // the way out. Going past MaxNesting stops before recursing any further.
            if (++depth_ > Predicate::MaxNesting)
                error("parentheses nested deeper than " + std::to_string(Predicate::MaxNesting) + " levels");
            take();
            NodePtr inner = parseOr();
            if (peek().type != Tok::RParen)
                error("missing ')'");
            take();
            --depth_;
            return inner;
        }
        // TRUEPREDICATE gives a node of the default kind True and is not counted as a comparison.
        if (keyword("TRUEPREDICATE")) {
            take();
            return std::make_shared<Predicate::Node>();
        }
        // comparisons_ counts over the whole text, including comparisons inside parentheses. One
        // IN comparison counts once, however long its list.
        if (++comparisons_ > Predicate::MaxComparisons)
            error("more than " + std::to_string(Predicate::MaxComparisons) + " comparisons; a list with IN takes any number of values");
        auto n = std::make_shared<Predicate::Node>();
        n->kind = Predicate::Node::Kind::Compare;
        if (keyword("ANY")) {
            take();
            n->any = true;
        }
        // Reserved words cannot be field names, so text such as 'NULL = 1' is refused here.
        if (peek().type != Tok::Ident || isReserved(peek().text))
            error(peek().type == Tok::End ? "a comparison is missing" : "expected a field name, found \"" + peek().text + "\"");
        std::string path = take().text;
        // Splits the dotted identifier into path parts. An empty part from a trailing or doubled
        // dot, as in 'a..b', is refused. A leading dot cannot occur because identifiers start with
        // a letter or '_'.
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (part.empty())
                error("malformed key path \"" + path + "\"");
            n->path.push_back(part);
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        n->op = parseOp();
        parseOperand(*n);
        return n;
    }

    static bool isReserved(std::string_view t)
    {
        for (auto k : {"AND", "OR", "IN", "LIKE", "ANY", "NULL", "NIL", "TRUE", "FALSE", "YES", "NO"})
            if (iequals(t, k))
                return true;
        return false;
    }

    CompareOp parseOp()
    {
        const Token& t = peek();
        if (t.type == Tok::Op) {
            take();
            if (t.text == "=" || t.text == "==")
                return CompareOp::Equal;
            if (t.text == "!=" || t.text == "<>")
                return CompareOp::NotEqual;
            if (t.text == "<")
                return CompareOp::Less;
            if (t.text == "<=" || t.text == "=<")
                return CompareOp::LessEqual;
            if (t.text == ">")
                return CompareOp::Greater;
            // The only Op spellings left at this point are >= and =>.
            return CompareOp::GreaterEqual;
        }
        if (keyword("IN")) {
            take();
            return CompareOp::In;
        }
        if (keyword("LIKE")) {
            take();
            return CompareOp::Like;
        }
        error(t.type == Tok::End ? "a comparison operator is missing" : "expected a comparison operator, found \"" + t.text + "\"");
    }

    // Integer places accept only int64 or bool Values. %@ and %f accept any argument, including
    // records and lists.
    PredicateArg nextArgument(const std::string& place)
    {
        if (nextArg_ >= args_.size())
            error("no argument for " + place);
        PredicateArg a = args_[nextArg_++];
        if (place == "%d" || place == "%i" || place == "%ld" || place == "%lld") {
            auto* v = std::get_if<Value>(&a.v);
            if (!v || !(std::holds_alternative<std::int64_t>(*v) || std::holds_alternative<bool>(*v)))
                error("argument for " + place + " is not an integer");
        }
        return a;
    }

    // Takes one token and turns it into a Value. When the token is not a value, it steps back so
    // the error names that token's position.
    Value literal()
    {
        const Token& t = take();
        switch (t.type) {
        case Tok::String: return t.text;
        case Tok::Number: {
            // A number with no '.', 'e' or 'E' becomes int64 when it fits. One too large for int64
            // fails from_chars and falls through to Decimal.
            if (t.text.find_first_of(".eE") == std::string::npos) {
                std::int64_t i = 0;
                auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), i);
                if (ec == std::errc() && p == t.text.data() + t.text.size())
                    return i;
            }
            // Kept exact, so that decimal fields compare with the digits as written.
            auto d = Decimal::fromString(t.text);
            if (!d || d->isNaN())
                error("malformed number " + quoted(t.text));
            // Counts significant mantissa digits. Leading zeros are skipped, and zeros are
            // discounted only when they trail. In 0.00120 the zeros before the 1 are skipped and
            // the final 0 trails, which leaves 2 digits. In 1002 the inner zeros count, giving 4.
            size_t digits = 0, trailingZeros = 0;
            bool leading = true;
            for (char ch : t.text.substr(0, t.text.find_first_of("eE"))) {
                if (ch < '0' || ch > '9')
                    continue;
                leading = leading && ch == '0';
                if (leading)
                    continue;
                ++digits;
                trailingZeros = ch == '0' ? trailingZeros + 1 : 0;
            }
            if (digits - trailingZeros > size_t(Decimal::MaxDigits))
                error("number " + quoted(t.text) + " has more than " + std::to_string(Decimal::MaxDigits) + " digits");
            // Refuses a value whose double overflows, and a nonzero decimal whose double comes out
            // as 0.
            const double approx = d->toDouble();
            if (!std::isfinite(approx) || (approx == 0 && !d->isZero()))
                error("number " + quoted(t.text) + " is out of range");
            return *d;
        }
        case Tok::Ident:
            if (iequals(t.text, "TRUE") || iequals(t.text, "YES"))
                return true;
            if (iequals(t.text, "FALSE") || iequals(t.text, "NO"))
                return false;
            // 'date' is a literal only when '(' follows it, and the argument must be a quoted
            // text.
            if (iequals(t.text, "date") && peek().type == Tok::LParen) {
                take();
                if (peek().type != Tok::String)
                    error("date() takes a text \"yyyy-MM-dd\"");
                std::string day = take().text;
                if (peek().type != Tok::RParen)
                    error("missing ')' after date");
                take();
                auto d = parseDay(day);
                if (!d)
                    error("\"" + day + "\" is not a date yyyy-MM-dd");
                return *d;
            }
            break;
        default: break;
        }
        --pos_;
        error("expected a value, found \"" + t.text + "\"");
    }

    // Fills the operand from a place, NULL or NIL, a braced list or a literal, then checks that
    // the operand suits the operator.
    void parseOperand(Predicate::Node& n)
    {
        if (peek().type == Tok::Place) {
            n.operand = nextArgument(take().text);
            // A place whose argument is a null Value counts as NULL, so it too is limited to = and
            // !=.
            if (auto* v = std::get_if<Value>(&n.operand.v); v && isNull(*v))
                n.operandIsNull = true;
        } else if (keyword("NULL") || keyword("NIL")) {
            take();
            n.operandIsNull = true;
            n.operand = Value{};
        } else if (peek().type == Tok::LBrace) {
            take();
            std::vector<Value> list;
            // Lists hold literals only, not places. A trailing comma, as in {1, 2,}, is accepted,
            // and {} gives an empty list.
            while (peek().type != Tok::RBrace) {
                list.push_back(literal());
                if (peek().type == Tok::Comma)
                    take();
                else if (peek().type != Tok::RBrace)
                    error("expected ',' or '}' in a list");
            }
            take();
            n.operand = std::move(list);
        } else {
            n.operand = literal();
        }
        // Both Value lists and record lists count as lists; a single record id does not.
        bool isList = std::holds_alternative<std::vector<Value>>(n.operand.v) ||
                      std::holds_alternative<std::vector<ObjectID>>(n.operand.v);
        if (n.op == CompareOp::In && !isList)
            error("IN needs a list");
        if (n.op != CompareOp::In && isList)
            error("a list can only follow IN");
        if (n.operandIsNull && n.op != CompareOp::Equal && n.op != CompareOp::NotEqual)
            error("NULL can only be compared with = or !=");
        if (n.op == CompareOp::Like) {
            auto* v = std::get_if<Value>(&n.operand.v);
            if (!v || !std::holds_alternative<std::string>(*v))
                error("LIKE needs a text pattern");
            // SQLite reads a GLOB pattern only up to its first NUL.
            if (std::get<std::string>(*v).find('\0') != std::string::npos)
                error("LIKE pattern holds a NUL character");
            if (std::get<std::string>(*v).size() > Predicate::MaxPatternBytes)
                error("LIKE pattern longer than " + std::to_string(Predicate::MaxPatternBytes) + " bytes");
        }
    }

    // A view into the caller's text, which Predicate::parse keeps alive while the parser runs.
    std::string_view text_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    std::vector<PredicateArg> args_;
    size_t nextArg_ = 0;
    int depth_ = 0;
    int comparisons_ = 0;
};

// Levels of nesting once every chain is split in halves, as the SQL builder writes it.
int nesting(const Predicate::Node& n)
{
    if (n.kind != Predicate::Node::Kind::And && n.kind != Predicate::Node::Kind::Or)
        return 0;
    int deepest = 0;
    for (const auto& c : n.children)
        deepest = std::max(deepest, nesting(*c));
    int halves = 0;
    while ((size_t(1) << halves) < n.children.size())
        ++halves;
    return deepest + halves;
}

// Date fields also accept numbers. Any type other than String, Date and Bytes is treated as
// numeric and accepts bool, int64, double and Decimal.
bool valueFits(const Value& v, FieldType type)
{
    switch (type) {
    case FieldType::String: return std::holds_alternative<std::string>(v);
    case FieldType::Date:
        return std::holds_alternative<Date>(v) || std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v) ||
               std::holds_alternative<Decimal>(v);
    case FieldType::Bytes: return std::holds_alternative<Bytes>(v);
    default:
        return std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v) ||
               std::holds_alternative<double>(v) || std::holds_alternative<Decimal>(v);
    }
}

// Null members of a Value list are allowed. A single record or a record list never fits a field.
bool operandFits(const PredicateArg& operand, FieldType type)
{
    if (auto v = std::get_if<Value>(&operand.v))
        return valueFits(*v, type);
    if (auto list = std::get_if<std::vector<Value>>(&operand.v))
        return std::all_of(list->begin(), list->end(), [&](const Value& v) { return isNull(v) || valueFits(v, type); });
    return false; // records
}

// Describes the operand for an error message. For a Value list it names the first non-null member
// that does not fit the field.
std::string operandKind(const PredicateArg& operand, FieldType type)
{
    auto kind = [](const Value& v) -> std::string {
        if (std::holds_alternative<std::string>(v))
            return "a text";
        if (std::holds_alternative<Date>(v))
            return "a date";
        if (std::holds_alternative<Bytes>(v))
            return "binary data";
        return "a number";
    };
    if (auto v = std::get_if<Value>(&operand.v))
        return kind(*v);
    if (auto list = std::get_if<std::vector<Value>>(&operand.v)) {
        for (const auto& v : *list)
            if (!isNull(v) && !valueFits(v, type))
                return "a list holding " + kind(v);
    }
    return "a record";
}

// Walks each comparison's path from the root entity. Every part must be a link except the last,
// which may be a field. ANY must sit on a to-many first part, and a to-many link anywhere else is
// refused. AND and OR nodes are checked child by child; True nodes need no check.
void validateNode(const Predicate::Node& n, const EntityDef& root, const std::string& text)
{
    using K = Predicate::Node::Kind;
    if (n.kind == K::And || n.kind == K::Or) {
        for (const auto& c : n.children)
            validateNode(*c, root, text);
        return;
    }
    if (n.kind != K::Compare)
        return;
    auto fail = [&](const std::string& what) { throw QueryError("predicate " + quoted(text) + ": " + what); };
    const EntityDef* e = &root;
    for (size_t i = 0; i < n.path.size(); ++i) {
        const std::string& part = n.path[i];
        bool last = i + 1 == n.path.size();
        if (const LinkDef* l = e->link(part)) {
            bool toMany = l->kind != LinkKind::ToOne;
            if (toMany && !(n.any && i == 0))
                fail("\"" + part + "\" of " + e->name + " is a to-many link; compare it with ANY");
            if (!toMany && n.any && i == 0)
                fail("ANY needs a to-many link, \"" + part + "\" of " + e->name + " is to-one");
            if (last) {
                if (n.op == CompareOp::Like || n.op == CompareOp::Less || n.op == CompareOp::LessEqual ||
                    n.op == CompareOp::Greater || n.op == CompareOp::GreaterEqual)
                    fail("the link \"" + part + "\" can only be compared with =, != or IN");
                // Records come as arguments, or as object URI texts from typed predicates.
                auto* value = std::get_if<Value>(&n.operand.v);
                bool recordOperand = n.operandIsNull || std::holds_alternative<ObjectID>(n.operand.v) ||
                                     std::holds_alternative<std::vector<ObjectID>>(n.operand.v) ||
                                     (value && std::holds_alternative<std::string>(*value)) ||
                                     std::holds_alternative<std::vector<Value>>(n.operand.v);
                if (!recordOperand)
                    fail("the link \"" + part + "\" must be compared with a record or NULL");
            }
            // The next path part is looked up in the link's target entity.
            e = &Schema::instance().entity(l->target);
            continue;
        }
        if (const FieldDef* f = e->field(part)) {
            if (!last)
                fail("\"" + part + "\" of " + e->name + " is a field, not a link");
            if (n.any && i == 0)
                fail("ANY needs a to-many link, \"" + part + "\" is a field");
            if (n.op == CompareOp::Like && f->type != FieldType::String)
                fail("LIKE needs a text field, \"" + part + "\" of " + e->name + " is not one");
            // SQL and the in-memory evaluator would order mixed kinds differently: refuse them.
            if (!n.operandIsNull && !operandFits(n.operand, f->type))
                fail("\"" + part + "\" of " + e->name + " cannot be compared with " + operandKind(n.operand, f->type));
            continue;
        }
        // Reached when the part is neither a link nor a field of the current entity.
        fail(e->name + " has no field or link \"" + part + "\"");
    }
}

} // namespace

// Converting with a null buffer only preflights the text so that invalid UTF-8 can be detected.
// The buffer-overflow status this produces, and any status other than the two invalid-character
// errors, lets parsing go on.
Predicate Predicate::parse(std::string_view text, std::vector<PredicateArg> args)
{
    Predicate p;
    UErrorCode utf8 = U_ZERO_ERROR;
    std::int32_t units = 0;
    // Checked before the size is cast to int32_t for ICU.
    if (text.size() > INT32_MAX)
        throw QueryError("predicate longer than 2 GB");
    u_strFromUTF8(nullptr, 0, &units, text.data(), static_cast<std::int32_t>(text.size()), &utf8);
    // Both evaluators step over characters; on broken UTF-8 they would not step alike.
    if (utf8 == U_INVALID_CHAR_FOUND || utf8 == U_ILLEGAL_CHAR_FOUND)
        throw QueryError("predicate " + quoted(text) + " is not UTF-8 text");
    p.text_ = std::string(text);
    // Text made only of spaces, tabs and line breaks leaves root_ empty, so the predicate matches
    // everything; text_ is still kept.
    bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (blank) {
        if (!args.empty())
            throw QueryError("predicate is empty but arguments were given");
        return p;
    }
    p.root_ = Parser(text, std::move(args)).parse();
    // Parentheses were already limited during parsing. This pass also counts the halving of long
    // chains.
    if (nesting(*p.root_) > MaxNesting)
        throw QueryError("predicate " + quoted(text) + ": too long or nested too deeply (more than " +
                         std::to_string(MaxNesting) + " levels, a chain of n terms counting as log2 n)");
    // A lone TRUEPREDICATE collapses to the empty root. A TRUEPREDICATE inside an AND or OR stays
    // there as a True node.
    if (p.root_->kind == Node::Kind::True)
        p.root_.reset();
    return p;
}

// A side that matches everything is dropped and the other side is returned as it is. Otherwise
// both roots are shared under a new AND node without flattening, and the text is rebuilt with
// parentheses.
Predicate Predicate::conjunction(const Predicate& a, const Predicate& b)
{
    if (a.matchesAll())
        return b;
    if (b.matchesAll())
        return a;
    Predicate p;
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::And;
    n->children = {a.root_, b.root_};
    p.root_ = n;
    p.text_ = "(" + a.text_ + ") AND (" + b.text_ + ")";
    return p;
}

// An all-matching predicate has no root and nothing to check.
void Predicate::validate(const EntityDef& entity) const
{
    if (root_)
        validateNode(*root_, entity, text_);
}

// When a match fails, it returns to just after the last '*' and lets that star take one more
// character of the value. For example, value 'ab' against pattern '*b': the star is recorded, 'b'
// fails against 'a', the star takes 'a', then 'b' matches and the pattern is used up.
bool likeMatch(std::string_view value, std::string_view pattern)
{
    // Iterative wildcard match over UTF-8 code points with backtracking to the last '*'.
    auto next = [](std::string_view s, size_t i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Gives the length of a UTF-8 sequence from its lead byte: 0xxxxxxx is 1, 110xxxxx is 2,
        // 1110xxxx is 3 and 11110xxx is 4. Any other byte counts as 1, and the min keeps a
        // truncated sequence inside the string.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        return std::min(s.size(), i + len);
    };
    size_t v = 0, p = 0, starP = std::string_view::npos, starV = 0;
    while (v < value.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = ++p;
            starV = v;
        } else if (p < pattern.size() && pattern[p] == '?') {
            v = next(value, v);
            ++p;
        } else if (p < pattern.size()) {
            size_t pe = next(pattern, p), ve = next(value, v);
            // Compares one whole code point byte for byte. There is no case folding, and '*' and
            // '?' cannot be escaped.
            if (pattern.substr(p, pe - p) == value.substr(v, ve - v)) {
                p = pe;
                v = ve;
            } else if (starP != std::string_view::npos) {
                p = starP;
                v = starV = next(value, starV);
            } else {
                return false;
            }
        } else if (starP != std::string_view::npos) {
            p = starP;
            v = starV = next(value, starV);
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so 'abc' matches 'abc*'.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace zorv
