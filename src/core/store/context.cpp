/*
 * Keeps an in-memory object graph over a SQLite store and writes it back in one transaction.
 * Records live in a registry of weak references; they are loaded one at a time, in batches, or
 * straight from a query's rows. Pending edits sit in changed_ and joinChanges_, and save turns
 * them into inserts, updates, join rows and deletes, with permanent keys taken from the
 * Z_PRIMARYKEY counters, then tells observers. Queries are compiled to SQL, with LEFT JOINs for
 * to-one paths and EXISTS subqueries for any-member tests. When pending edits could change a
 * query's answer, candidates are gathered from the store and the edits, then the predicate and
 * sort run in memory.
 */
#include "store/context.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <nlohmann/json.hpp>

namespace zorv {

namespace {

// Source of the temporary part given to inserted records; being atomic and shared by every
// context, each insert in the process draws a distinct value, starting at 1.
std::atomic<std::int64_t> nextTemporary{1};

// SELECT list of every stored column of an entity: Z_PK, the fields, then the to-one links.
const std::string& columnList(const EntityDef& e, const std::string& alias)
{
    // Both caches are function statics shared by every thread, so one mutex guards lookup and
    // first build together.
    static std::mutex mutex;
    // Keyed by entity number and alias, since the alias is written into the text.
    static std::map<std::pair<int, std::string>, std::string> cache;
    std::lock_guard lock(mutex);
    // References to std::map elements stay valid when other keys are added later, so the returned
    // reference outlives the lock.
    auto& s = cache[{e.number, alias}];
    // An empty string marks a text not built yet; a built one always starts with the alias and
    // ".Z_PK", so it is never empty.
    if (s.empty()) {
        s = alias + ".Z_PK";
        for (const auto& f : e.fields)
            s += ", " + alias + "." + f.column;
        // Only to-one links are columns of the row; to-many and many-to-many members live in other
        // tables. Readers depend on this order: column 0 is the key, then the fields, then the
        // to-one links.
        for (const auto& l : e.links)
            if (l.kind == LinkKind::ToOne)
                s += ", " + alias + "." + l.column;
    }
    // The reference stays usable after the lock is released because the cache entry is never
    // erased.
    return s;
}

// Builds the INSERT once per entity, with columns in the same order that save binds them: key,
// fields, then to-one links. For a table T with fields a and b and one to-one column c it reads
// "INSERT INTO T (Z_PK, a, b, c) VALUES (?, ?, ?, ?)".
const std::string& insertStatement(const EntityDef& e)
{
    static std::mutex mutex;
    static std::map<int, std::string> cache;
    std::lock_guard lock(mutex);
    auto& s = cache[e.number];
    if (s.empty()) {
        std::string cols = "Z_PK", places = "?";
        for (const auto& f : e.fields) {
            cols += ", " + f.column;
            places += ", ?";
        }
        for (const auto& l : e.links)
            if (l.kind == LinkKind::ToOne) {
                cols += ", " + l.column;
                places += ", ?";
            }
        s = "INSERT INTO " + e.table + " (" + cols + ") VALUES (" + places + ")";
    }
    return s;
}

// Returns -1, 0 or 1, or nothing when the two values cannot be ordered (NaN against a whole
// number, text against a number, or kinds that never meet). Each pairing is tried in turn, from
// the most exact down.
std::optional<int> compareValues(const Value& a, const Value& b)
{
    // Decimals meet decimals and whole numbers exactly.
    auto exact = [](const Value& v) -> std::optional<Decimal> {
        if (auto d = std::get_if<Decimal>(&v))
            return *d;
        if (auto i = std::get_if<std::int64_t>(&v))
            return Decimal(*i);
        return std::nullopt;
    };
    // Taken only when one side is a Decimal and the other is a Decimal or a whole number; a
    // Decimal against a double falls through to numericValue further down.
    if (std::holds_alternative<Decimal>(a) || std::holds_alternative<Decimal>(b))
        if (auto da = exact(a))
            if (auto db = exact(b)) {
                auto c = *da <=> *db;
                return c < 0 ? -1 : c > 0 ? 1 : 0;
            }
    // Exact, as SQLite compares integers with integers and reals; through double, 2^53 + 1
    // would equal 2^53.
    auto ia = std::get_if<std::int64_t>(&a), ib = std::get_if<std::int64_t>(&b);
    // Two whole numbers compare directly, with no conversion that could lose low bits.
    if (ia && ib)
        return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
    auto da = std::get_if<double>(&a), db = std::get_if<double>(&b);
    // A whole number against a double is compared without converting the integer to double; c is
    // always the integer measured against the double and is flipped at the end when the integer
    // was the right operand.
    if ((ia && db) || (da && ib)) {
        const std::int64_t i = ia ? *ia : *ib;
        const double d = da ? *da : *db;
        int c; // i against d
        // NaN orders against nothing, so the pair is incomparable.
        if (std::isnan(d))
            return std::nullopt;
        // 9223372036854775808.0 is 2^63: a double at or above it is larger than every int64, and
        // one below -2^63 is smaller than every int64.
        if (d >= 9223372036854775808.0)
            c = -1;
        else if (d < -9223372036854775808.0)
            c = 1;
        else {
            // Within the range the cast cannot overflow; the fraction keeps the sign of d.
            const auto whole = static_cast<std::int64_t>(d); // toward zero, exact in this range
            const double fraction = d - static_cast<double>(whole);
            // Whole parts decide first; when they are equal the fraction breaks the tie. i = 2, d
            // = 2.5 gives whole 2, fraction 0.5, so c = -1; i = -2, d = -2.5 gives whole -2,
            // fraction -0.5, so c = 1.
            c = i < whole ? -1 : i > whole ? 1 : fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
        }
        // Flip when the integer came from b, so the result still reads a against b.
        return ia ? c : -c;
    }
    // Remaining pairs are ordered through numericValue when both sides yield a number from it.
    auto na = numericValue(a), nb = numericValue(b);
    if (na && nb)
        return *na < *nb ? -1 : *na > *nb ? 1 : 0;
    // Texts compare bytewise through std::string::compare, with no collation.
    auto sa = std::get_if<std::string>(&a), sb = std::get_if<std::string>(&b);
    if (sa && sb) {
        int c = sa->compare(*sb);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    auto ba = std::get_if<Bytes>(&a), bb = std::get_if<Bytes>(&b);
    if (ba && bb)
        return *ba < *bb ? -1 : *ba > *bb ? 1 : 0;
    // Any other mix, such as text against a number, orders neither way.
    return std::nullopt;
}

// Absent values order before every other value.
int compareForSort(const Value& a, const Value& b)
{
    // Nulls sort first and equal to each other; two incomparable values count as equal, so the
    // stable sort that uses this keeps their fetched order.
    bool an = isNull(a), bn = isNull(b);
    if (an || bn)
        return an == bn ? 0 : an ? -1 : 1;
    return compareValues(a, b).value_or(0);
}

// Turns a three-way result into the truth of op; operators that are not orderings, such as In or
// Like, answer false here because they are handled before any call.
bool applyOp(CompareOp op, int c)
{
    switch (op) {
    case CompareOp::Equal: return c == 0;
    case CompareOp::NotEqual: return c != 0;
    case CompareOp::Less: return c < 0;
    case CompareOp::LessEqual: return c <= 0;
    case CompareOp::Greater: return c > 0;
    case CompareOp::GreaterEqual: return c >= 0;
    default: return false;
    }
}

// SQL text for the six ordering operators only; In, Like and null tests are written by the
// condition builder in compile.
const char* sqlOp(CompareOp op)
{
    switch (op) {
    case CompareOp::Equal: return " = ";
    case CompareOp::NotEqual: return " != ";
    case CompareOp::Less: return " < ";
    case CompareOp::LessEqual: return " <= ";
    case CompareOp::Greater: return " > ";
    case CompareOp::GreaterEqual: return " >= ";
    default: return " = ";
    }
}

// The query language's wildcards are GLOB's; only '[' needs escaping.
std::string globPattern(const std::string& like)
{
    // Every other character passes through unchanged, so '*' and '?' keep their wildcard meaning;
    // GLOB is case-sensitive.
    std::string out;
    for (char c : like) {
        // "[[]" is a class holding only '[', so the pattern "a[b" becomes "a[[]b" and matches that
        // text itself.
        if (c == '[')
            out += "[[]";
        else
            out += c;
    }
    return out;
}

// Record operands: identities, or object URI texts. Unknown or unsaved records match no stored row.
std::vector<ObjectID> recordOperands(const PredicateArg& arg, const PersistentStore& store)
{
    // Returns one identity per operand item, in order; an item that is neither an identity nor
    // text becomes a null identity, which later matches nothing.
    std::vector<ObjectID> out;
    // Text is read as an object URI through the store, so a URI copied from elsewhere names the
    // same record.
    auto fromValue = [&](const Value& v) {
        if (auto s = std::get_if<std::string>(&v))
            out.push_back(store.parseURI(*s));
        else
            out.push_back(ObjectID{});
    };
    // Accepts one identity, a list of identities, one value or a list of values; any other operand
    // kind yields an empty list.
    if (auto id = std::get_if<ObjectID>(&arg.v))
        out.push_back(*id);
    else if (auto ids = std::get_if<std::vector<ObjectID>>(&arg.v))
        out = *ids;
    else if (auto v = std::get_if<Value>(&arg.v))
        fromValue(*v);
    else if (auto list = std::get_if<std::vector<Value>>(&arg.v))
        for (const auto& v : *list)
            fromValue(v);
    return out;
}

// Keys that are not positive (unsaved or null identities) are bound as -1 in SQL, so an unsaved
// record matches no stored row.
std::int64_t storedKey(const ObjectID& id) { return id.pk > 0 ? id.pk : -1; }

bool evaluate(const Predicate::Node& n, Record& record, const PersistentStore& store);

// Evaluates one comparison of a field's value in memory, meant to agree with the SQL condition
// compile writes for the same node.
bool compareField(const Value& v, const Predicate::Node& n)
{
    // A null operand turns Equal into "is null" and every other operator into "is not null", as IS
    // NULL / IS NOT NULL do in SQL.
    if (n.operandIsNull)
        return n.op == CompareOp::Equal ? isNull(v) : !isNull(v);
    // An absent value fails every other test, as NULL does in a SQL comparison.
    if (isNull(v))
        return false;
    // In succeeds when any list item compares equal; an operand that is not a list matches
    // nothing.
    if (n.op == CompareOp::In) {
        if (auto list = std::get_if<std::vector<Value>>(&n.operand.v))
            for (const auto& item : *list)
                if (compareValues(v, item) == 0)
                    return true;
        return false;
    }
    // Past this point the operand must be a single value; any other operand kind fails the test.
    const Value* operand = std::get_if<Value>(&n.operand.v);
    if (!operand)
        return false;
    // Like only applies between texts; either side not text is a miss.
    if (n.op == CompareOp::Like) {
        auto s = std::get_if<std::string>(&v);
        auto p = std::get_if<std::string>(operand);
        return s && p && likeMatch(*s, *p);
    }
    // Incomparable pairs (compareValues gives nothing) fail every operator, including NotEqual.
    auto c = compareValues(v, *operand);
    return c && applyOp(n.op, *c);
}

// Decimal columns may hold long decimals as text in a BLOB; CAST(... AS REAL) makes SQLite compare
// and sort them as numbers.
std::string numericColumn(const std::string& expr, const FieldDef& f)
{
    return f.type == FieldType::Decimal ? "CAST(" + expr + " AS REAL)" : expr;
}

// A decimal operand meets the numeric column as a number, however many digits it has.
Value sqlOperand(const Value& v)
{
    // A decimal with more than 15 significant digits is bound as the nearest double, since the
    // column it meets is read as REAL; shorter ones, and NaN, go as they are.
    if (auto d = std::get_if<Decimal>(&v); d && !d->isNaN())
        return d->significantDigits() > 15 ? Value(d->toDouble()) : v;
    return v;
}

// Digits from the first to the last that is not zero: 121.000 has three.
int exactDigits(const Decimal& d)
{
    // Counts from the text form: "121.000" gives 3, "12.5" gives 3 (the point is skipped),
    // "0.00120" gives 2, and zero, with no digit from 1 to 9, gives 0.
    const std::string text = d.toString();
    const auto first = text.find_first_of("123456789"), last = text.find_last_of("123456789");
    if (first == std::string::npos)
        return 0;
    int n = 0;
    for (auto i = first; i <= last; ++i)
        n += text[i] != '.';
    return n;
}

// True only for a non-NaN Decimal needing more than 15 significant digits, the ones a double
// cannot hold exactly.
bool beyondDoubles(const Value& v)
{
    auto d = std::get_if<Decimal>(&v);
    return d && !d->isNaN() && exactDigits(*d) > 15;
}

// Decimal columns hold numbers of up to 15 significant digits exactly as doubles. A literal with
// more digits lies strictly between two such numbers and is compared through them:
// x > 120.9999999999999999999 is x >= 121.
std::string exactDecimalCondition(const std::string& expr, CompareOp op, const Decimal& d, std::vector<Value>& binds)
{
    // Works on the magnitude's text to find the exponent of the first significant digit:
    // "120.99..." has the point at 3, so leading is 2; "0.000123" has its first nonzero at index
    // 5, so leading is -(5 - 1) = -4.
    const std::string text = (d.isNegative() ? -d : d).toString();
    const auto point = text.find('.');
    int leading; // the exponent of the first significant digit
    if (text[0] != '0')
        leading = static_cast<int>(point == std::string::npos ? text.size() : point) - 1;
    else
        leading = -static_cast<int>(text.find_first_not_of('0', point + 1) - point);
    // The grid spacing of 15-digit numbers at this magnitude: leading 2 gives grid -12, a step of
    // 10^-12.
    const int grid = leading - 14;
    const Decimal step = Decimal::fromParts(1, grid);
    // Rounding to the grid and stepping back when the result lies above d leaves down as the
    // largest grid point not above d; up is the next one. For 120.9999999999999999999, down is
    // 120.999999999999 and up is 121.
    Decimal down = d.rounded(-grid);
    if (down > d)
        down -= step;
    const Decimal up = down + step;
    // Since d lies strictly between grid points, > and >= share the lower bound up, and < and <=
    // share the upper bound down.
    switch (op) {
    case CompareOp::Equal: return "0";
    case CompareOp::NotEqual: return expr + " IS NOT NULL";
    case CompareOp::Greater:
    case CompareOp::GreaterEqual: binds.emplace_back(up); return expr + " >= ?";
    default: binds.emplace_back(down); return expr + " <= ?";
    }
}

// Parses the decimal's text as an int64; any trailing text (such as a fractional part) or a value
// out of int64 range gives nothing. "3" gives 3, "2.5" gives nothing.
std::optional<std::int64_t> wholeNumber(const Decimal& d)
{
    const std::string text = d.toString();
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return i;
}

// Whole-number columns meet a decimal literal at the whole numbers around it, exactly as the
// comparison in memory does: x > 2.5 is x >= 3.
std::string exactIntegerCondition(const std::string& expr, CompareOp op, const Decimal& d, std::vector<Value>& binds)
{
    // Down becomes the floor of d: for 2.5 it is 2 and up is 3; for -2.5 it is -3 and up is -2;
    // for a whole 3 both are 3.
    Decimal down = d.rounded(0);
    if (down > d)
        down -= Decimal(1);
    // Whole literals need the strict operators moved by one (x > 3 is x >= 4), while fractional
    // ones use the neighbouring whole numbers as they are.
    const bool whole = down == d;
    const Decimal up = whole ? d : down + Decimal(1);
    // Writes one inclusive bound; atLeast picks >= over <=.
    auto bound = [&](const Decimal& b, bool atLeast) -> std::string {
        if (auto i = wholeNumber(b)) {
            binds.emplace_back(*i);
            return expr + (atLeast ? " >= ?" : " <= ?");
        }
        // Beyond 64 bits: every stored number lies on one side.
        return atLeast == b.isNegative() ? expr + " IS NOT NULL" : "0";
    };
    // Equal and NotEqual can only meet a whole literal inside int64; otherwise Equal matches
    // nothing and NotEqual matches every present value.
    switch (op) {
    case CompareOp::Equal:
    case CompareOp::NotEqual: {
        // A fractional literal never equals a whole-number column, so only a whole one is parsed.
        const auto i = whole ? wholeNumber(d) : std::nullopt;
        if (!i)
            return op == CompareOp::Equal ? "0" : expr + " IS NOT NULL";
        binds.emplace_back(*i);
        return expr + sqlOp(op) + "?";
    }
    // x > 2.5 becomes x >= 3; x > 3 becomes x >= 4.
    case CompareOp::Greater: return bound(whole ? d + Decimal(1) : up, true);
    case CompareOp::GreaterEqual: return bound(up, true);
    // x < 2.5 becomes x <= 2; x < 3 becomes x <= 2.
    case CompareOp::Less: return bound(whole ? d - Decimal(1) : down, false);
    default: return bound(down, false);
    }
}

// In-memory test of a to-one link's target identity, the counterpart of the key comparison compile
// writes for links.
bool compareLink(const ObjectID& id, const Predicate::Node& n, const PersistentStore& store)
{
    // Null operands test whether the link is set, as for fields.
    if (n.operandIsNull)
        return n.op == CompareOp::Equal ? id.isNull() : !id.isNull();
    if (id.isNull())
        return false;
    // A URI or identity that names no stored record simply never matches, because no set link
    // equals a null identity.
    auto ids = recordOperands(n.operand, store);
    bool found = std::find(ids.begin(), ids.end(), id) != ids.end();
    // Every operator other than NotEqual, In and Equal included, means "is one of the operands".
    return n.op == CompareOp::NotEqual ? !found : found;
}

// The end of n's key path from `start`, which stands at path index `from`.
bool evaluatePath(const Predicate::Node& n, Record& start, size_t from, const PersistentStore& store)
{
    // hold keeps each intermediate record alive while current points into it; the registry keeps
    // only weak references.
    RecordPtr hold;
    Record* current = &start;
    // Follows every element but the last from index from as a to-one hop.
    for (size_t i = from; i + 1 < n.path.size(); ++i) {
        hold = current->link(n.path[i]);
        // A missing hop behaves like the SQL LEFT JOIN's NULL row: only "== nil" succeeds.
        if (!hold)
            return n.operandIsNull && n.op == CompareOp::Equal; // the store's outer join reads NULL here
        current = hold.get();
    }
    const std::string& last = n.path.back();
    // A to-one link at the end is compared by target identity; anything else is read as a field
    // value.
    if (const LinkDef* l = current->entity().link(last); l && l->kind == LinkKind::ToOne) {
        RecordPtr target = current->link(last);
        return compareLink(target ? target->objectID() : ObjectID{}, n, store);
    }
    return compareField(current->value(last), n);
}

// Evaluates a predicate tree against one record in memory; fetchIDsMerged uses it where the SQL
// result cannot be trusted.
bool evaluate(const Predicate::Node& n, Record& record, const PersistentStore& store)
{
    using K = Predicate::Node::Kind;
    switch (n.kind) {
    case K::True: return true;
    case K::And:
        return std::all_of(n.children.begin(), n.children.end(), [&](const auto& c) { return evaluate(*c, record, store); });
    case K::Or:
        return std::any_of(n.children.begin(), n.children.end(), [&](const auto& c) { return evaluate(*c, record, store); });
    case K::Compare: break;
    }
    // An any-node tests each member of the to-many set named by path[0] and succeeds on the first
    // hit; an empty set fails.
    if (n.any) {
        for (const auto& member : record.linked(n.path[0])) {
            // A one-element path compares the member itself; a longer path continues from index 1
            // inside the member.
            bool hit = n.path.size() == 1 ? compareLink(member->objectID(), n, store) : evaluatePath(n, *member, 1, store);
            if (hit)
                return true;
        }
        return false;
    }
    // A plain node starts its path at the record itself.
    return evaluatePath(n, record, 0, store);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// FetchResult

FetchResult::FetchResult(ObjectContext* context, std::vector<ObjectID> ids, size_t batchSize, std::vector<std::string> prefetch)
    : context_(context), ids_(std::move(ids)), batchSize_(batchSize ? batchSize : 500), prefetch_(std::move(prefetch))
{
}

// Keeps the already-loaded records and mirrors their identities in ids_, so size() and at() behave
// as for a faulting result.
FetchResult::FetchResult(ObjectContext* context, std::vector<RecordPtr> records) : context_(context), held_(std::move(records))
{
    ids_.reserve(held_.size());
    for (const auto& r : held_)
        ids_.push_back(r->objectID());
}

// Serves records lazily in aligned batches of batchSize_ (500 when constructed with zero); only
// the current window is kept.
RecordPtr FetchResult::at(size_t index)
{
    // Indexes past the end throw rather than return null.
    if (index >= ids_.size())
        throw std::out_of_range("fetch result index " + std::to_string(index) + " of " + std::to_string(ids_.size()));
    // A result built from loaded records hands them back directly.
    if (!held_.empty())
        return held_[index];
    // A new window is loaded only when the index leaves the current one, so a forward scan touches
    // the store once per batch.
    if (window_.empty() || index < windowStart_ || index >= windowStart_ + window_.size()) {
        // Windows start on multiples of the batch size: with 500, index 1234 loads 1000 to 1499,
        // or to the end of the list if it is shorter.
        windowStart_ = index - index % batchSize_;
        size_t end = std::min(ids_.size(), windowStart_ + batchSize_);
        window_.clear();
        window_.reserve(end - windowStart_);
        for (size_t i = windowStart_; i < end; ++i)
            window_.push_back(context_->objectWithID(ids_[i]));
        // One batched load for the whole window instead of one query per record.
        context_->loadRecords(window_);
        windowLinked_.clear();
        // Each prefetch path's linked records are gathered and loaded in one batch; windowLinked_
        // holds them so they stay registered while the window lives.
        for (const auto& path : prefetch_) {
            size_t first = windowLinked_.size();
            for (const auto& r : window_)
                if (auto l = r->linkAtPath(path))
                    windowLinked_.push_back(std::move(l));
            // Only this path's slice, from first to the end, is passed to the load.
            context_->loadRecords({windowLinked_.begin() + static_cast<std::ptrdiff_t>(first), windowLinked_.end()});
        }
    }
    // The window is in id order from windowStart_, so the offset picks the record.
    return window_[index - windowStart_];
}

// Returns every record; a faulting result loads them window by window through at().
std::vector<RecordPtr> FetchResult::all()
{
    if (!held_.empty())
        return held_;
    std::vector<RecordPtr> out;
    out.reserve(ids_.size());
    // The returned vector keeps every record alive, even though at() retains only the last window.
    for (size_t i = 0; i < ids_.size(); ++i)
        out.push_back(at(i));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Query compilation

struct ObjectContext::Compiled {
    // Root table aliased t0, followed by the LEFT JOINs that key paths needed.
    std::string from;
    // Empty when the predicate matches everything, so callers omit the WHERE.
    std::string where;
    // Always ends with t0.Z_PK, so equal sort keys fall back to key order.
    std::string orderBy;
    // Parameters in the order their '?' marks appear in from, where and orderBy.
    std::vector<Value> binds;
    // One SQL expression per requested extra column, in request order.
    std::vector<std::string> extra; // expressions for extraColumns, in order
};

// Translates a predicate, sort list and extra columns into SQL pieces for the root entity; unknown
// names and paths that cross non-to-one links throw QueryError.
ObjectContext::Compiled ObjectContext::compile(const EntityDef& root, const Predicate& predicate,
                                                const std::vector<SortDescriptor>& sort,
                                                const std::vector<std::string>& extraColumns) const
{
    Compiled c;
    c.from = root.table + " t0";
    // Shared by predicate, sort and extra columns, so a path prefix used in all three is joined
    // only once under one alias.
    std::map<std::string, std::pair<std::string, const EntityDef*>> joins; // path prefix -> alias, entity
    int aliasCount = 0;

    // Column expression for a key path whose hops are to-one links. Decimals too long for a
    // double are stored as text in a BLOB, which SQLite would compare and sort after every
    // number; comparisons and sorting read every decimal as a number instead.
    auto column = [&](const std::vector<std::string>& path, bool numericDecimals) -> std::string {
        // Resolves a dotted path to a column expression, adding a LEFT JOIN for each new to-one
        // prefix. For {"project", "client", "name"} it joins j1 for "project" and j2 for
        // "project.client" and returns j2's name column.
        const EntityDef* e = &root;
        std::string alias = "t0";
        std::string prefix;
        for (size_t i = 0; i < path.size(); ++i) {
            const std::string& part = path[i];
            // The last element may be a link of any kind or a field; every earlier element must be
            // a to-one link.
            bool last = i + 1 == path.size();
            const LinkDef* l = e->link(part);
            if (last) {
                // A link at the end yields its key column, compared against bound keys.
                if (l)
                    return alias + "." + l->column;
                const FieldDef* f = e->field(part);
                if (!f)
                    throw QueryError(e->name + " has no field \"" + part + "\"");
                // Sort keys and predicates ask for numeric decimals; extra columns read decimals
                // as stored.
                return numericDecimals ? numericColumn(alias + "." + f->column, *f) : alias + "." + f->column;
            }
            // Only to-one hops can be joined as a single row.
            if (!l || l->kind != LinkKind::ToOne)
                throw QueryError(e->name + " has no to-one link \"" + part + "\"");
            // The prefix ("project", then "project.client") identifies each join for reuse.
            prefix += (prefix.empty() ? "" : ".") + part;
            auto it = joins.find(prefix);
            if (it == joins.end()) {
                const EntityDef& target = Schema::instance().entity(l->target);
                std::string a = "j" + std::to_string(++aliasCount);
                // LEFT JOIN keeps root rows whose link is unset; the joined columns then read
                // NULL, which evaluatePath mirrors in memory.
                c.from += " LEFT JOIN " + target.table + " " + a + " ON " + alias + "." + l->column + " = " + a + ".Z_PK";
                it = joins.emplace(prefix, std::make_pair(a, &target)).first;
            }
            alias = it->second.first;
            e = it->second.second;
        }
        // Reached only when the path has no elements.
        throw QueryError("empty key path");
    };
    // Splits on every dot: "a.b" gives {"a", "b"}, "" gives {""}, and "a." gives {"a", ""}.
    auto split = [](const std::string& path) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (true) {
            size_t dot = path.find('.', start);
            parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos)
                break;
            start = dot + 1;
        }
        return parts;
    };

    // A std::function rather than a plain lambda so that it can call itself for child nodes.
    std::function<std::string(const Predicate::Node&)> node = [&](const Predicate::Node& n) -> std::string {
        using K = Predicate::Node::Kind;
        // A true node contributes the SQL literal 1.
        if (n.kind == K::True)
            return "1";
        if (n.kind == K::And || n.kind == K::Or) {
            // Halves rather than a flat chain: SQLite's parser and expression depth are both
            // bounded, and a chain of thousands of terms would exceed them. Left before right
            // keeps the places bound in the order they appear.
            const char* op = n.kind == K::And ? " AND " : " OR ";
            // Builds a balanced tree: five children give ((c0 AND c1) AND (c2 AND (c3 AND c4))),
            // so nesting grows with the logarithm of the count.
            std::function<std::string(size_t, size_t)> half = [&](size_t lo, size_t hi) -> std::string {
                // A single child stands alone with no parentheses.
                if (hi - lo == 1)
                    return node(*n.children[lo]);
                size_t mid = lo + (hi - lo) / 2;
                // The left half is built in its own statement because the two operands of + are
                // not sequenced, and each node call appends its binds.
                std::string left = half(lo, mid);
                return "(" + left + op + half(mid, hi) + ")";
            };
            // An empty And is true and an empty Or false, as all_of and any_of give in evaluate.
            return n.children.empty() ? (n.kind == K::And ? "1" : "0") : half(0, n.children.size());
        }

        // Writes the SQL test for one node against expr and appends its binds; field is passed
        // only for field comparisons, to choose exact decimal or whole-number handling.
        auto condition = [&](const std::string& expr, bool isLink, const FieldDef* field = nullptr) -> std::string {
            if (n.operandIsNull)
                return expr + (n.op == CompareOp::Equal ? " IS NULL" : " IS NOT NULL");
            // Links compare key columns with the stored keys of the operand records.
            if (isLink) {
                auto ids = recordOperands(n.operand, *store_);
                // An empty operand list gives "0", since "IN ()" would not parse and matches
                // nothing anyway.
                if (n.op == CompareOp::In) {
                    if (ids.empty())
                        return "0";
                    std::string s = expr + " IN (";
                    for (size_t i = 0; i < ids.size(); ++i) {
                        s += i ? ",?" : "?";
                        // Each identity becomes its stored key, or -1 for unsaved ones.
                        c.binds.emplace_back(storedKey(ids[i]));
                    }
                    return s + ")";
                }
                // Other operators use the first operand; an empty operand binds -1.
                c.binds.emplace_back(storedKey(ids.empty() ? ObjectID{} : ids[0]));
                return expr + sqlOp(n.op) + "?";
            }
            // The column types decide how a Decimal literal is bound below.
            const bool decimalField = field && field->type == FieldType::Decimal;
            const bool wholeField = field && (field->type == FieldType::Int32 || field->type == FieldType::Int64);
            // In on a field needs a non-empty value list; an empty or missing one matches nothing.
            if (n.op == CompareOp::In) {
                const auto* list = std::get_if<std::vector<Value>>(&n.operand.v);
                if (!list || list->empty())
                    return "0";
                // With more than 200 items, and only texts and whole numbers among them, the list
                // is bound as a single JSON array; json_each yields each element as a text or an
                // integer value.
                if (list->size() > 200) {
                    // Long lists travel as one JSON parameter rather than hundreds of places.
                    nlohmann::json arr = nlohmann::json::array();
                    // Any other item type leaves plain false and falls back to one place per item
                    // below.
                    bool plain = true;
                    // Texts become JSON strings and whole numbers JSON numbers.
                    for (const auto& v : *list) {
                        if (auto s = std::get_if<std::string>(&v))
                            arr.push_back(*s);
                        else if (auto i = std::get_if<std::int64_t>(&v))
                            arr.push_back(*i);
                        else
                            plain = false;
                    }
                    // The whole array travels as one bound text.
                    if (plain) {
                        c.binds.emplace_back(arr.dump());
                        return expr + " IN (SELECT value FROM json_each(?))";
                    }
                }
                std::string s;
                for (const auto& v : *list) {
                    // A whole-number column can only equal a whole Decimal within int64, so such
                    // items bind as integers and the rest are dropped: 3 binds 3, 2.5 is left out.
                    if (auto d = std::get_if<Decimal>(&v); wholeField && d && !d->isNaN()) {
                        if (auto i = wholeNumber(*d)) {
                            s += s.empty() ? "?" : ",?";
                            c.binds.emplace_back(*i);
                        }
                        continue;
                    }
                    s += s.empty() ? "?" : ",?";
                    c.binds.push_back(sqlOperand(v));
                }
                // When every item was dropped the list matches nothing.
                return s.empty() ? "0" : expr + " IN (" + s + ")";
            }
            // Every other operator takes a single value; std::get throws std::bad_variant_access
            // for any other operand kind.
            const Value& v = std::get<Value>(n.operand.v);
            // Like becomes GLOB with '[' escaped; the operand must be text or std::get throws.
            if (n.op == CompareOp::Like) {
                c.binds.emplace_back(globPattern(std::get<std::string>(v)));
                return expr + " GLOB ?";
            }
            // Equality binds the value itself: a decimal of more digits is stored as its exact text,
            // which it equals, while no number stored as a double does.
            // Ordering is exact; equality meets a decimal stored with all its digits through the
            // nearest double, as it always has.
            if (decimalField && beyondDoubles(v) && n.op != CompareOp::Equal && n.op != CompareOp::NotEqual)
                return exactDecimalCondition(expr, n.op, std::get<Decimal>(v), c.binds);
            // Whole-number columns meet Decimal literals at the whole numbers around them, for
            // every operator.
            if (auto d = std::get_if<Decimal>(&v); wholeField && d && !d->isNaN())
                return exactIntegerCondition(expr, n.op, *d, c.binds);
            // Everything else binds the operand, with long decimals turned into doubles.
            c.binds.push_back(sqlOperand(v));
            return expr + sqlOp(n.op) + "?";
        };

        // Tests whether any member of a to-many or many-to-many link matches, through an EXISTS
        // subquery tied to the outer row by t0.Z_PK.
        if (n.any) {
            const LinkDef* l = root.link(n.path[0]);
            const EntityDef& target = Schema::instance().entity(l->target);
            std::string from, owner, memberKey;
            // Many-to-many members come from the join table; the member table is joined only when
            // the path reads past the member itself.
            if (l->kind == LinkKind::ManyToMany) {
                from = l->joinTable + " a";
                if (n.path.size() > 1)
                    from += " JOIN " + target.table + " m ON m.Z_PK = a." + l->joinOtherColumn;
                owner = "a." + l->joinSelfColumn;
                memberKey = "a." + l->joinOtherColumn;
            } else {
                // For a to-many link the member table is read directly, and its inverse to-one
                // column names the owner.
                const LinkDef* inv = target.link(l->inverse);
                from = target.table + " m";
                owner = "m." + inv->column;
                memberKey = "m.Z_PK";
            }
            std::string cond;
            // A one-element path compares member keys, so operands are identities or URIs.
            if (n.path.size() == 1) {
                cond = condition(memberKey, true);
            } else {
                // The rest of the path goes through to-one links of the member, joined inside.
                const EntityDef* e = &target;
                std::string alias = "m";
                // Every element between the link and the last one must be a to-one hop of the
                // member.
                for (size_t i = 1; i + 1 < n.path.size(); ++i) {
                    const LinkDef* hop = e->link(n.path[i]);
                    if (!hop || hop->kind != LinkKind::ToOne)
                        throw QueryError(e->name + " has no to-one link \"" + n.path[i] + "\"");
                    const EntityDef& next = Schema::instance().entity(hop->target);
                    // LEFT JOIN so members with an unset hop still reach the condition, where
                    // their column reads NULL.
                    std::string a = "s" + std::to_string(++aliasCount);
                    from += " LEFT JOIN " + next.table + " " + a + " ON " + alias + "." + hop->column + " = " + a + ".Z_PK";
                    alias = a;
                    e = &next;
                }
                const std::string& last = n.path.back();
                // A last element that is a link must be to-one and is compared by key; a field is
                // read numerically and passed along for exact handling.
                if (const LinkDef* hop = e->link(last)) {
                    if (hop->kind != LinkKind::ToOne)
                        throw QueryError(e->name + " has no to-one link \"" + last + "\"");
                    cond = condition(alias + "." + hop->column, true);
                } else if (const FieldDef* f = e->field(last)) {
                    cond = condition(numericColumn(alias + "." + f->column, *f), false, f);
                } else {
                    throw QueryError(e->name + " has no field \"" + last + "\"");
                }
            }
            // For tags with path {"tags", "name"} this gives: EXISTS (SELECT 1 FROM joinTable a
            // JOIN tagTable m ON m.Z_PK = a.other WHERE a.self = t0.Z_PK AND m.name = ?).
            return "EXISTS (SELECT 1 FROM " + from + " WHERE " + owner + " = t0.Z_PK AND " + cond + ")";
        }

        // Walks to the entity that owns the last element, to know whether it is a link or a field.
        const EntityDef* e = &root;
        for (size_t i = 0; i + 1 < n.path.size(); ++i)
            e = &Schema::instance().entity(e->link(n.path[i])->target);
        const LinkDef* last = e->link(n.path.back());
        // column() validates the path and adds any joins it needs.
        std::string expr = column(n.path, true);
        // A link at the end is compared as identities; otherwise the field definition goes along.
        return condition(expr, last != nullptr, last ? nullptr : e->field(n.path.back()));
    };

    // Predicates that match everything leave where empty.
    if (!predicate.matchesAll())
        c.where = node(*predicate.root());
    // Sort keys are validated here more strictly than predicate paths: they must end in a field,
    // never a link.
    for (const auto& s : sort) {
        auto parts = split(s.keyPath);
        // Validate through the same resolution as predicates.
        const EntityDef* e = &root;
        // Each hop before the last must be a to-one link, and the last element must be a field.
        for (size_t i = 0; i < parts.size(); ++i) {
            bool last = i + 1 == parts.size();
            const LinkDef* l = e->link(parts[i]);
            if (!last) {
                if (!l || l->kind != LinkKind::ToOne)
                    throw QueryError("sort key \"" + s.keyPath + "\": " + e->name + " has no to-one link \"" + parts[i] + "\"");
                e = &Schema::instance().entity(l->target);
            } else if (!e->field(parts[i])) {
                throw QueryError("sort key \"" + s.keyPath + "\": " + e->name + " has no field \"" + parts[i] + "\"");
            }
        }
        // Sort columns read decimals as numbers, so long decimals stored as text still sort among
        // the others.
        c.orderBy += (c.orderBy.empty() ? "" : ", ") + column(parts, true) + (s.ascending ? " ASC" : " DESC");
    }
    // The key tiebreak makes the order total and repeatable, matching the key order used in
    // fetchIDsMerged and visitIDsAndValues.
    c.orderBy += std::string(c.orderBy.empty() ? "" : ", ") + "t0.Z_PK";
    // Extra columns read values as stored, for the typed readers to convert.
    for (const auto& x : extraColumns)
        c.extra.push_back(column(split(x), false));
    // Aliases come from one counter, so every join in from has a distinct name.
    return c;
}

// ---------------------------------------------------------------------------------------------
// ObjectContext

ObjectContext::ObjectContext(std::shared_ptr<PersistentStore> store)
    : store_(std::move(store)), connection_(std::make_unique<Connection>(store_->path()))
{
    // Takes the connection's current data_version as the baseline, so mergeChangesFromStore reacts
    // only to commits made after construction; the result is ignored.
    storeChangedElsewhere();
}

// Records outliving the context are detached so they no longer refer to it.
ObjectContext::~ObjectContext()
{
    for (auto& [id, weak] : registry_)
        if (auto r = weak.lock())
            r->context_ = nullptr;
}

// Null both for ids never registered and for records already released.
RecordPtr ObjectContext::registered(const ObjectID& id) const
{
    auto it = registry_.find(id);
    return it == registry_.end() ? nullptr : it->second.lock();
}

// Creates an unloaded record (a fault) and registers it under id, replacing any earlier entry.
RecordPtr ObjectContext::registerRecord(const ObjectID& id)
{
    // Expired entries are swept only when the registry reaches a threshold, which then becomes
    // twice the live count, at least 1024: 3000 entries with 1200 live set the next sweep at 2400.
    if (registry_.size() >= registryCleanAt_) {
        std::erase_if(registry_, [](const auto& kv) { return kv.second.expired(); });
        registryCleanAt_ = std::max<size_t>(1024, registry_.size() * 2);
    }
    // Created through make_shared, which recordChanged relies on for shared_from_this.
    auto r = std::make_shared<Record>(this, Schema::instance().entity(id.entity), id);
    registry_[id] = r;
    return r;
}

// Creates an unsaved record of the named entity; unknown names throw std::invalid_argument.
RecordPtr ObjectContext::insert(std::string_view entityName)
{
    const EntityDef* e = Schema::instance().entity(entityName);
    if (!e)
        throw std::invalid_argument("unknown entity \"" + std::string(entityName) + "\"");
    // A key of 0 plus a fresh temporary part marks the record as unsaved until save assigns a key.
    ObjectID id{e->number, 0, nextTemporary++};
    RecordPtr r = registerRecord(id);
    // Inserted records count as loaded: there is no stored row to read.
    r->inserted_ = true;
    r->loaded_ = true;
    // The committed snapshots are taken before the flags are set below.
    r->committedToOne_ = r->toOne_;
    r->committed_ = r->values_;
    // Lists filter entityDeleted = 0 and billable-only sums nonBillable = 0; an absent value
    // satisfies neither, so both start false.
    for (const char* flag : {"entityDeleted", "nonBillable"})
        if (int idx = e->fieldIndex(flag); idx >= 0)
            r->values_[static_cast<size_t>(idx)] = false;
    // A new record has no stored members, so its to-many sets start known and empty instead of
    // being read from the store later.
    for (size_t i = 0; i < e->links.size(); ++i)
        if (e->links[i].kind != LinkKind::ToOne)
            r->toMany_[i] = std::set<ObjectID>{};
    // changed_ holds a strong reference, keeping the record alive until save, rollback or
    // deletion.
    changed_[id] = r;
    return r;
}

// Returns the registered record or a new fault; the store is not read, so the row may not exist.
RecordPtr ObjectContext::objectWithID(const ObjectID& id)
{
    // Null ids yield no record.
    if (id.isNull())
        return nullptr;
    // A registered record is returned as is, so each id has at most one live record in the
    // context.
    if (auto r = registered(id))
        return r;
    // Otherwise a fresh fault is registered.
    return registerRecord(id);
}

RecordPtr ObjectContext::objectWithURI(std::string_view uri) { return objectWithID(store_->parseURI(uri)); }

// Like objectWithID, but reads the store and answers null for ids without a row.
RecordPtr ObjectContext::existingObjectWithID(const ObjectID& id)
{
    if (id.isNull())
        return nullptr;
    // An unregistered temporary id cannot belong to this context's inserts, so it names nothing.
    RecordPtr r = registered(id);
    // Only a permanent id may be registered fresh here.
    if (!r) {
        if (id.isTemporary())
            return nullptr;
        // A new fault is registered and loaded below.
        r = registerRecord(id);
    }
    // Unsaved inserts exist only in memory and are returned without a store read.
    if (r->inserted_)
        return r;
    if (r->removed_)
        return nullptr;
    // Loading marks the record removed when its row is gone.
    r->ensureLoaded();
    // A row that turned out to be missing is also unregistered.
    if (r->removed_) {
        registry_.erase(id);
        return nullptr;
    }
    return r;
}

RecordPtr ObjectContext::existingObjectWithURI(std::string_view uri) { return existingObjectWithID(store_->parseURI(uri)); }

// Reads one record's row into values_ and toOne_ and sets the committed snapshots to match.
void ObjectContext::loadRecord(Record& r)
{
    // Temporary or non-positive keys have no row, so the record is marked loaded and removed.
    if (r.id_.isTemporary() || r.id_.pk <= 0) {
        r.loaded_ = true;
        r.removed_ = true;
        return;
    }
    const EntityDef& e = *r.entity_;
    // The statement comes back as a reference from the connection, so it is reset on every path
    // before its next use.
    auto& st = connection_->prepare("SELECT " + columnList(e, "t0") + " FROM " + e.table + " t0 WHERE t0.Z_PK = ?");
    st.bind(1, r.id_.pk);
    // No row means the record was deleted from the store.
    if (!st.step()) {
        st.reset();
        r.loaded_ = true;
        r.removed_ = true;
        return;
    }
    // Column 0 is Z_PK; fields and to-one links follow in columnList's order.
    int col = 1;
    for (size_t i = 0; i < e.fields.size(); ++i)
        r.values_[i] = st.value(col++, e.fields[i].type);
    for (size_t i = 0; i < e.links.size(); ++i)
        if (e.links[i].kind == LinkKind::ToOne) {
            // A NULL column is an unset link; otherwise the link names the target entity with the
            // stored key.
            r.toOne_[i] = st.isNull(col) ? ObjectID{} : ObjectID{e.links[i].target, st.int64(col), 0};
            ++col;
        }
    // Reset before the snapshots are taken, on the found path as on the missing one.
    st.reset();
    r.committed_ = r.values_;
    r.committedToOne_ = r.toOne_;
    r.loaded_ = true;
}

// Loads many faults with one query per entity for each 500 keys; records that are null, already
// loaded or unsaved are skipped.
void ObjectContext::loadRecords(const std::vector<RecordPtr>& records)
{
    // Grouped by entity because each query reads one table's columns.
    std::map<int, std::vector<Record*>> byEntity;
    for (const auto& r : records)
        if (r && !r->loaded_ && r->id_.pk > 0)
            byEntity[r->id_.entity].push_back(r.get());
    // 1203 records of one entity run as chunks of 500, 500 and 203.
    for (auto& [entity, list] : byEntity) {
        const EntityDef& e = Schema::instance().entity(entity);
        // Chunks of 500 keep the number of '?' places per statement bounded.
        for (size_t start = 0; start < list.size(); start += 500) {
            size_t end = std::min(list.size(), start + 500);
            std::unordered_map<std::int64_t, Record*> byKey;
            // The SQL depends on the chunk size, so a fresh Statement is built instead of the
            // connection's prepared one.
            std::string sql = "SELECT " + columnList(e, "t0") + " FROM " + e.table + " t0 WHERE t0.Z_PK IN (";
            for (size_t i = start; i < end; ++i) {
                sql += i == start ? "?" : ",?";
                byKey[list[i]->id_.pk] = list[i];
            }
            sql += ")";
            // The Statement lives only for this chunk.
            Statement st(connection_->handle(), sql);
            for (size_t i = start; i < end; ++i)
                st.bind(static_cast<int>(i - start + 1), list[i]->id_.pk);
            // Rows come back in any order; byKey maps each key back to its record.
            while (st.step()) {
                // Every returned key was bound in the IN list, so the lookup finds a record.
                Record* r = byKey[st.int64(0)];
                int col = 1;
                for (size_t i = 0; i < e.fields.size(); ++i)
                    r->values_[i] = st.value(col++, e.fields[i].type);
                for (size_t i = 0; i < e.links.size(); ++i)
                    if (e.links[i].kind == LinkKind::ToOne) {
                        r->toOne_[i] = st.isNull(col) ? ObjectID{} : ObjectID{e.links[i].target, st.int64(col), 0};
                        ++col;
                    }
                r->committed_ = r->values_;
                r->committedToOne_ = r->toOne_;
                r->loaded_ = true;
            }
            // Keys the query did not return belong to deleted rows; their records become loaded
            // and removed.
            for (size_t i = start; i < end; ++i)
                if (!list[i]->loaded_) {
                    list[i]->loaded_ = true;
                    list[i]->removed_ = true;
                }
        }
    }
}

// Returns the current members of r's to-many or many-to-many link: stored members with this
// context's pending changes laid over them.
std::set<ObjectID> ObjectContext::loadToMany(Record& r, const LinkDef& l)
{
    std::set<ObjectID> out;
    const EntityDef& target = Schema::instance().entity(l.target);
    // For a to-many link, members are target rows whose inverse to-one column holds r's key.
    if (l.kind == LinkKind::ToMany) {
        const LinkDef* inv = target.link(l.inverse);
        // An unsaved r has no stored members; only pending changes can add them.
        if (r.id_.pk > 0) {
            auto& st = connection_->prepare("SELECT Z_PK FROM " + target.table + " WHERE " + inv->column + " = ?");
            st.bind(1, r.id_.pk);
            while (st.step())
                out.insert(ObjectID{target.number, st.int64(0), 0});
            st.reset();
        }
        // Position of the inverse link in the target's toOne_ vector.
        size_t invIdx = static_cast<size_t>(target.linkIndex(l.inverse));
        // Pending changes override the store: a changed target joins or leaves the set according
        // to where its inverse link points now.
        for (const auto& [id, rec] : changed_) {
            if (id.entity != target.number)
                continue;
            // Deleted targets leave the set; unloaded ones (changed only through links) have no
            // known inverse value and leave the stored answer as is.
            if (rec->deleted_ || !rec->loaded_) {
                if (rec->deleted_)
                    out.erase(id);
                continue;
            }
            // The comparison is by identity, so links pointing at an unsaved r through its
            // temporary id count too.
            if (rec->toOne_[invIdx] == r.id_)
                out.insert(id);
            else
                out.erase(id);
        }
    } else {
        // For many-to-many, the stored pairs come from the join table, with r in the self column.
        if (r.id_.pk > 0) {
            auto& st = connection_->prepare("SELECT " + l.joinOtherColumn + " FROM " + l.joinTable + " WHERE " + l.joinSelfColumn + " = ?");
            st.bind(1, r.id_.pk);
            while (st.step())
                out.insert(ObjectID{target.number, st.int64(0), 0});
            st.reset();
        }
        // Pending join changes add or remove pairs; the last change recorded for a pair is the one
        // applied.
        for (const auto& [key, added] : joinChanges_) {
            if (key.table != l.joinTable)
                continue;
            // The key orders its pair by entity number, so r's side is picked by comparing
            // entities.
            const ObjectID& self = r.id_.entity == key.first.entity ? key.first : key.second;
            const ObjectID& other = r.id_.entity == key.first.entity ? key.second : key.first;
            if (self != r.id_)
                continue;
            // Added pairs join the set, removed pairs leave it.
            if (added)
                out.insert(other);
            else
                out.erase(other);
        }
        // Members deleted in this context drop out even when their join rows remain stored.
        for (auto it = out.begin(); it != out.end();) {
            auto c = changed_.find(*it);
            if (c != changed_.end() && c->second->deleted_)
                it = out.erase(it);
            else
                ++it;
        }
    }
    return out;
}

// Keeps a strong reference so edits survive even if callers release the record.
void ObjectContext::recordChanged(Record& r) { changed_[r.id_] = r.shared_from_this(); }

// Records an add or removal of a many-to-many pair; the key stores the lower entity number first,
// so the two sides of a link between different entities write the same key, and a later change
// replaces an earlier one.
void ObjectContext::joinChanged(const LinkDef& l, const ObjectID& self, const ObjectID& other, bool added)
{
    // Key order: self first when its entity number is lower, otherwise other first.
    JoinKey key{l.joinTable, self.entity < other.entity ? self : other, self.entity < other.entity ? other : self};
    joinChanges_[key] = added;
}

// Rereads a loaded record from the store; with merge, local edits are laid over the fresh values,
// otherwise they are discarded.
void ObjectContext::refresh(const RecordPtr& r, bool merge)
{
    // Records of other contexts, unknown records and unsaved inserts are left alone.
    if (!r || r->context_ != this || r->inserted_)
        return;
    // An unloaded record has nothing to refresh.
    if (!r->loaded_)
        return; // a fault reads the store on first access anyway
    // Snapshots of before and after local edits, taken before loadRecord overwrites both.
    std::vector<Value> oldCommitted = r->committed_;
    std::vector<ObjectID> oldToOne = r->committedToOne_;
    std::vector<Value> current = r->values_;
    std::vector<ObjectID> currentToOne = r->toOne_;
    // Clearing loaded_ lets loadRecord read the row again.
    r->loaded_ = false;
    loadRecord(*r);
    // Cached to-many sets are dropped so they are read again on next use.
    for (auto& m : r->toMany_)
        if (!r->inserted_)
            m.reset();
    // A row deleted in the store also cancels this context's pending changes to it.
    if (r->removed_) {
        changed_.erase(r->id_);
        return;
    }
    // A field or link that differs from its old committed value was edited here and wins: a title
    // edited locally survives while notes changed in the store come in.
    if (merge) {
        for (size_t i = 0; i < current.size(); ++i)
            if (!(current[i] == oldCommitted[i]))
                r->values_[i] = current[i];
        for (size_t i = 0; i < currentToOne.size(); ++i)
            if (currentToOne[i] != oldToOne[i])
                r->toOne_[i] = currentToOne[i];
    } else {
        // Without merge, deletion and link edits are forgotten as well and the record leaves
        // changed_.
        r->deleted_ = false;
        r->relationshipsChanged_ = false;
        changed_.erase(r->id_);
    }
}

// Marks a record for deletion at the next save, or discards an unsaved insert at once; a record
// already deleted or belonging elsewhere is ignored.
void ObjectContext::deleteObject(const RecordPtr& r)
{
    // A second delete of the same record is a no-op.
    if (!r || r->context_ != this || r->deleted_)
        return;
    // Loading is needed to know which records this one points at.
    r->ensureLoaded();
    // Leave the inverse sets of the records it points at.
    for (size_t i = 0; i < r->entity_->links.size(); ++i) {
        // Only targets whose inverse set is already cached are updated; uncached sets are computed
        // later through loadToMany, which drops deleted records.
        const LinkDef& l = r->entity_->links[i];
        // Links without an inverse, or unset ones, keep no cached set to update.
        if (l.kind == LinkKind::ToOne && !l.inverse.empty() && !r->toOne_[i].isNull())
            if (auto target = registered(r->toOne_[i])) {
                size_t inv = static_cast<size_t>(target->entity_->linkIndex(l.inverse));
                // An empty optional means the set was never read, so there is nothing to edit.
                if (target->toMany_[inv])
                    target->toMany_[inv]->erase(r->id_);
            }
    }
    // An unsaved insert never reaches the store: it leaves changed_, the registry and every
    // pending join change that names it.
    if (r->inserted_) {
        changed_.erase(r->id_);
        registry_.erase(r->id_);
        std::erase_if(joinChanges_, [&](const auto& kv) { return kv.first.first == r->id_ || kv.first.second == r->id_; });
        r->deleted_ = true;
        r->removed_ = true;
        return;
    }
    // A stored record is only marked; save deletes the row and clears links to it.
    r->deleted_ = true;
    changed_[r->id_] = r;
}

// True when any join pair changed or any record in changed_ still reports changes; records edited
// back to their committed values do not count.
bool ObjectContext::hasChanges() const
{
    // Join changes always count, even for pairs that end where they started.
    if (!joinChanges_.empty())
        return true;
    // Records can stay in changed_ with nothing left to write, so each is asked.
    for (const auto& [id, r] : changed_)
        if (r->hasChanges())
            return true;
    return false;
}

// Discards every pending change: unsaved inserts are removed and stored records return to their
// committed values.
void ObjectContext::rollback()
{
    // Inserts leave the registry and are marked removed, so holders see them as gone.
    for (auto& [id, r] : changed_) {
        if (r->inserted_) {
            r->removed_ = true;
            registry_.erase(id);
            continue;
        }
        // Restores the values and links last read or saved.
        r->values_ = r->committed_;
        r->toOne_ = r->committedToOne_;
        r->deleted_ = false;
        r->relationshipsChanged_ = false;
    }
    // Clearing the pending lists must come before the caches are dropped, so sets rebuilt later
    // see no pending edits.
    changed_.clear();
    joinChanges_.clear();
    // Cached to-many sets may include pending members, so they are read again from the store.
    dropToManyCaches();
}

// Writes every pending change in one transaction and returns nothing on success or a SaveError; on
// failure the store is rolled back and the context keeps its pending changes.
std::optional<SaveError> ObjectContext::save()
{
    // Each changed record goes into one group: inserts first, then deletions, then stored records
    // that still have changes.
    std::vector<RecordPtr> inserted, updated, deleted;
    for (const auto& [id, r] : changed_) {
        if (r->inserted_)
            inserted.push_back(r);
        else if (r->deleted_)
            deleted.push_back(r);
        else if (r->hasChanges())
            updated.push_back(r);
    }
    // With nothing to write, records left in changed_ without changes are released and success is
    // returned.
    if (inserted.empty() && updated.empty() && deleted.empty() && joinChanges_.empty()) {
        changed_.clear();
        return std::nullopt;
    }

    // Maps each insert's temporary id to its new permanent id.
    std::unordered_map<ObjectID, ObjectID, ObjectIDHash> permanent;
    permanent.reserve(inserted.size());
    // Records whose inverse to-one link was cleared by a deletion; refreshed once the commit is
    // done.
    std::vector<ObjectID> nullified;
    // The key to write for a link: nothing for null, the key itself for stored ids, the new key
    // for ids inserted in this save, and nothing for other temporary ids, which then bind as NULL.
    auto resolve = [&](const ObjectID& id) -> std::optional<std::int64_t> {
        if (id.isNull())
            return std::nullopt;
        if (!id.isTemporary())
            return id.pk;
        auto it = permanent.find(id);
        if (it == permanent.end())
            return std::nullopt;
        return it->second.pk;
    };
    // Binds a link's key, or NULL when resolve finds none.
    auto bindLink = [&](Statement& st, int index, const ObjectID& id) {
        if (auto pk = resolve(id))
            st.bind(index, *pk);
        else
            st.bindNull(index);
    };

    // BEGIN IMMEDIATE takes SQLite's write lock up front, so the counter update and read below
    // cannot interleave with another writer's.
    try {
        connection_->exec("BEGIN IMMEDIATE");
    } catch (const StoreError& e) {
        // No change has been made yet, so the error is returned as is.
        return SaveError{std::string("cannot start a transaction on ") + store_->path() + ": " + e.what()};
    }
    try {
        // Permanent keys come from the per-entity counters, so a key is never issued twice.
        std::map<int, std::vector<RecordPtr>> byEntity;
        // Inserts are counted per entity so each counter moves once.
        for (const auto& r : inserted)
            byEntity[r->id_.entity].push_back(r);
        // Raises Z_MAX by the number of new records and reads it back: with Z_MAX 40 and three
        // inserts it becomes 43, and the records get keys 41, 42 and 43.
        for (auto& [entity, list] : byEntity) {
            auto& up = connection_->prepare("UPDATE Z_PRIMARYKEY SET Z_MAX = Z_MAX + ? WHERE Z_ENT = ?");
            up.bind(1, static_cast<std::int64_t>(list.size()));
            up.bind(2, static_cast<std::int64_t>(entity));
            up.step();
            auto& get = connection_->prepare("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_ENT = ?");
            get.bind(1, static_cast<std::int64_t>(entity));
            // A missing counter row aborts the whole save through the catch below.
            if (!get.step())
                throw StoreError("the primary-key counter of " + Schema::instance().entity(entity).name + " is missing");
            std::int64_t max = get.int64(0);
            get.reset();
            // First key of the reserved range.
            std::int64_t first = max - static_cast<std::int64_t>(list.size()) + 1;
            for (size_t i = 0; i < list.size(); ++i)
                permanent[list[i]->id_] = ObjectID{entity, first + static_cast<std::int64_t>(i), 0};
        }

        // The INSERT statement is prepared again only when the entity changes from one record to
        // the next.
        const EntityDef* lastEntity = nullptr;
        Statement* insertSt = nullptr;
        // Every insert has a permanent id by now, so links between new records resolve in any
        // order.
        for (const auto& r : inserted) {
            const EntityDef& e = *r->entity_;
            // A pointer comparison suffices because entity definitions are referred to by address.
            if (&e != lastEntity) {
                insertSt = &connection_->prepare(insertStatement(e));
                lastEntity = &e;
            }
            auto& st = *insertSt;
            st.reset();
            int idx = 1;
            // Key, fields, then to-one links, in insertStatement's column order.
            st.bind(idx++, permanent[r->id_].pk);
            for (size_t i = 0; i < e.fields.size(); ++i)
                st.bindValue(idx++, r->values_[i], e.fields[i].type);
            for (size_t i = 0; i < e.links.size(); ++i)
                if (e.links[i].kind == LinkKind::ToOne)
                    bindLink(st, idx++, r->toOne_[i]);
            st.step();
        }

        // Writes only the columns whose value or link differs from the committed snapshot.
        for (const auto& r : updated) {
            // A record changed only through its links may never have been loaded.
            if (!r->loaded_)
                continue;
            // Unloaded records skipped above would have values_ unrelated to the store.
            const EntityDef& e = *r->entity_;
            std::string set;
            // The binders capture r and e by reference; both stay valid for this iteration, while
            // the binders run.
            std::vector<std::function<void(Statement&, int)>> binders;
            // == on Value decides whether a field changed.
            for (size_t i = 0; i < e.fields.size(); ++i)
                if (!(r->values_[i] == r->committed_[i])) {
                    set += (set.empty() ? "" : ", ") + e.fields[i].column + " = ?";
                    binders.push_back([&, i](Statement& st, int idx) { st.bindValue(idx, r->values_[i], e.fields[i].type); });
                }
            for (size_t i = 0; i < e.links.size(); ++i)
                if (e.links[i].kind == LinkKind::ToOne && r->toOne_[i] != r->committedToOne_[i]) {
                    set += (set.empty() ? "" : ", ") + e.links[i].column + " = ?";
                    binders.push_back([&, i](Statement& st, int idx) { bindLink(st, idx, r->toOne_[i]); });
                }
            // A record whose changes are only in join pairs writes no UPDATE.
            if (set.empty())
                continue;
            // The SET list varies from record to record, so a fresh Statement is built each time.
            Statement st(connection_->handle(), "UPDATE " + e.table + " SET " + set + " WHERE Z_PK = ?");
            int idx = 1;
            for (auto& b : binders)
                b(st, idx++);
            st.bind(idx, r->id_.pk);
            st.step();
        }

        // Changes come ordered by table: the statement is looked up once per table and kind.
        const std::string* lastTable = nullptr;
        // The statement is prepared again only when the table or the kind (insert or delete)
        // changes.
        bool lastAdded = false;
        Statement* joinSt = nullptr;
        // Pairs are bound in key order to firstColumn and secondColumn.
        for (const auto& [key, added] : joinChanges_) {
            auto a = resolve(key.first), b = resolve(key.second);
            // A side without a key (an unsaved record not in this save) cannot appear in a stored
            // row, so the pair is skipped.
            if (!a || !b)
                continue;
            if (!lastTable || *lastTable != key.table || lastAdded != added) {
                // Finds the join table definition by table name.
                const JoinTableDef* jt = nullptr;
                for (const auto& t : Schema::instance().joinTables())
                    if (t.table == key.table)
                        jt = &t;
                // INSERT OR IGNORE lets an add of an existing pair do nothing; the DELETE matches
                // both columns.
                joinSt = &connection_->prepare(added ? "INSERT OR IGNORE INTO " + jt->table + " (" + jt->firstColumn + ", " +
                                                           jt->secondColumn + ") VALUES (?, ?)"
                                                     : "DELETE FROM " + jt->table + " WHERE " + jt->firstColumn + " = ? AND " +
                                                           jt->secondColumn + " = ?");
                lastTable = &key.table;
                lastAdded = added;
            }
            auto& st = *joinSt;
            st.reset();
            st.bind(1, *a);
            st.bind(2, *b);
            st.step();
        }

        // Removing a record clears the links that point at it; nothing cascades.
        for (const auto& r : deleted) {
            // For each deleted record, links pointing at it are cleared before its row goes.
            const EntityDef& e = *r->entity_;
            for (const auto& l : e.links) {
                // Members of its to-many links are recorded in nullified, then their inverse
                // column is set to NULL.
                if (l.kind == LinkKind::ToMany) {
                    const EntityDef& target = Schema::instance().entity(l.target);
                    const LinkDef* inv = target.link(l.inverse);
                    // Read before the UPDATE, which would otherwise leave nothing to select.
                    auto& sel = connection_->prepare("SELECT Z_PK FROM " + target.table + " WHERE " + inv->column + " = ?");
                    sel.bind(1, r->id_.pk);
                    while (sel.step())
                        nullified.push_back(ObjectID{target.number, sel.int64(0), 0});
                    sel.reset();
                    auto& up = connection_->prepare("UPDATE " + target.table + " SET " + inv->column + " = NULL WHERE " + inv->column + " = ?");
                    up.bind(1, r->id_.pk);
                    up.step();
                } else if (l.kind == LinkKind::ManyToMany) {
                    // Its join rows go; rows where it is on the other side are not touched here.
                    auto& del = connection_->prepare("DELETE FROM " + l.joinTable + " WHERE " + l.joinSelfColumn + " = ?");
                    del.bind(1, r->id_.pk);
                    del.step();
                }
            }
            // Links without an inverse (a task's direct parent) are cleared as well.
            for (const auto& other : Schema::instance().entities())
                for (const auto& l : other.links)
                    if (l.kind == LinkKind::ToOne && l.inverse.empty() && l.target == e.number) {
                        // Every entity's inverse-less to-one links to this entity are nulled too;
                        // these rows are not added to nullified.
                        auto& up = connection_->prepare("UPDATE " + other.table + " SET " + l.column + " = NULL WHERE " + l.column + " = ?");
                        up.bind(1, r->id_.pk);
                        up.step();
                    }
            // The row itself is deleted last.
            auto& st = connection_->prepare("DELETE FROM " + e.table + " WHERE Z_PK = ?");
            st.bind(1, r->id_.pk);
            st.step();
        }
        // Until COMMIT, nothing in memory has been changed by the save.
        connection_->exec("COMMIT");
    } catch (const std::exception& e) {
        // Any failure rolls back; an error from the rollback itself is ignored so the first error
        // is the one reported.
        try {
            connection_->exec("ROLLBACK");
        } catch (...) {
        }
        // The context still holds its pending changes, so the caller may retry or roll back.
        return SaveError{std::string("cannot save to ") + store_->path() + ": " + e.what()};
    }

    // Committed: the context now mirrors the store.
    ChangeList changes;
    // Identifies the store, so mergeChanges in another context can ignore lists from other stores.
    changes.storeIdentifier = store_->identifier();
    // Links to new records take their permanent ids; links to temporary ids not saved become null.
    auto remap = [&](ObjectID& id) {
        if (id.isTemporary()) {
            auto it = permanent.find(id);
            id = it == permanent.end() ? ObjectID{} : it->second;
        }
    };
    // Stored records reported as updated, each once.
    std::set<ObjectID> updatedIds;
    // Deleted records are skipped: they leave the registry below.
    for (const auto& [id, r] : changed_) {
        if (r->deleted_)
            continue;
        // Runs before inserts change their ids, since permanent is keyed by temporary id.
        for (auto& t : r->toOne_)
            remap(t);
        // Checked before the committed snapshots are overwritten below.
        if (!r->inserted_ && r->hasChanges())
            updatedIds.insert(r->id_);
        // Only loaded records get new snapshots, matching the UPDATE loop that skipped the others.
        if (r->loaded_) {
            r->committed_ = r->values_;
            r->committedToOne_ = r->toOne_;
        }
        // Link edits are saved, so the flag is cleared on every saved record.
        r->relationshipsChanged_ = false;
    }
    // Each new record is registered again under its permanent id; the old temporary entry is
    // erased first.
    for (const auto& r : inserted) {
        registry_.erase(r->id_);
        r->id_ = permanent[r->id_];
        r->inserted_ = false;
        registry_[r->id_] = r;
        changes.inserted.push_back(r->id_);
    }
    // Deleted records are marked removed and leave the registry.
    for (const auto& r : deleted) {
        r->removed_ = true;
        registry_.erase(r->id_);
        changes.deleted.push_back(r->id_);
    }
    // Cleared before dropToManyCaches, so sets read later see only the store.
    changed_.clear();
    joinChanges_.clear();
    // Every cached to-many set may be out of date now.
    dropToManyCaches();
    // Rows whose link was cleared in the store are reported as updated and, when registered,
    // refreshed with merge, keeping local edits.
    for (const auto& id : nullified) {
        updatedIds.insert(id);
        if (auto r = registered(id))
            refresh(r, true);
    }
    // A row both cleared and deleted is reported only as deleted.
    for (const auto& d : changes.deleted)
        updatedIds.erase(d);
    // updatedIds is a std::set, so the list comes out sorted and without repeats.
    changes.updated.assign(updatedIds.begin(), updatedIds.end());

    // Save observers run before general change observers.
    notify(didSaveObservers_, changes);
    notify(changeObservers_, changes);
    // Nothing means success.
    return std::nullopt;
}

// Applies a change list from another context on the same store: updated records are refreshed with
// merge and deleted ones are dropped.
void ObjectContext::mergeChanges(const ChangeList& changes)
{
    // Lists from another store, and empty lists, are ignored.
    if (changes.storeIdentifier != store_->identifier() || changes.empty())
        return;
    // Only registered records need refreshing; others will be read from the store when first used.
    for (const auto& id : changes.updated)
        if (auto r = registered(id))
            refresh(r, true);
    // Deleted records are marked removed and deleted, and lose their pending changes and registry
    // entry.
    for (const auto& id : changes.deleted)
        if (auto r = registered(id)) {
            r->removed_ = true;
            r->deleted_ = true;
            changed_.erase(id);
            registry_.erase(id);
        }
    // Inserted ids are not touched; dropping the caches lets to-many sets read them.
    dropToManyCaches();
    // Only change observers run here, not save observers.
    notify(changeObservers_, changes);
}

// True when data_version differs from the last one seen, which SQLite changes when another
// connection commits; the new value is kept, so each change is reported once.
bool ObjectContext::storeChangedElsewhere()
{
    // This connection's own commits do not move data_version.
    auto& st = connection_->prepare("PRAGMA data_version");
    // No row leaves the version as it was, which reads as unchanged.
    const std::int64_t version = st.step() ? st.int64(0) : dataVersion_;
    st.reset();
    if (version == dataVersion_)
        return false;
    dataVersion_ = version;
    return true;
}

// When another connection has committed, rereads every loaded record and its cached to-many sets,
// and reports which records changed or vanished.
bool ObjectContext::mergeChangesFromStore()
{
    // Nothing is read while data_version is unchanged.
    if (!storeChangedElsewhere())
        return false;
    ChangeList changes;
    changes.storeIdentifier = store_->identifier();
    // Strong references are collected first because refresh and erase change the registry during
    // the loop.
    std::vector<RecordPtr> loaded;
    // Unloaded, unsaved and removed records have nothing to compare.
    for (auto& [id, weak] : registry_)
        if (auto r = weak.lock(); r && r->loaded_ && !r->inserted_ && !r->removed_)
            loaded.push_back(std::move(r));
    for (const auto& r : loaded) {
        // Copies of the committed state and cached sets from before the reread.
        const std::vector<Value> values = r->committed_;
        const std::vector<ObjectID> toOne = r->committedToOne_;
        const auto toMany = r->toMany_;
        // Merge keeps this context's pending edits on top of the new store values.
        refresh(r, true);
        // A record whose row vanished is reported as deleted and unregistered.
        if (r->removed_) {
            r->deleted_ = true;
            registry_.erase(r->id_);
            changes.deleted.push_back(r->id_);
            continue;
        }
        // Changed when a committed link or field value differs after the reread.
        bool changed = r->committedToOne_ != toOne;
        for (size_t i = 0; i < values.size() && !changed; ++i)
            changed = !(values[i] == r->committed_[i]);
        // A to-many set the record had read (the tags a row shows) is read again at once, so
        // that a link added elsewhere is reported as a change of the row.
        for (size_t i = 0; i < toMany.size(); ++i)
            if (toMany[i]) {
                // refresh dropped every set; the sets that were cached before are reread at once
                // and compared.
                r->toMany_[i] = loadToMany(*r, r->entity_->links[i]);
                // changed is tested first, so a record already known to be changed still gets its
                // sets reloaded.
                changed = changed || *r->toMany_[i] != *toMany[i];
            }
        if (changed)
            changes.updated.push_back(r->id_);
    }
    // Unloaded records may hold sets cached before; they are dropped to be read again on use.
    for (auto& [id, weak] : registry_)
        if (auto r = weak.lock(); r && !r->loaded_)
            for (auto& m : r->toMany_)
                m.reset();
    // Inserts are not known here: the observers run even without a record to name, and the live
    // lists find the new rows by fetching again.
    notify(changeObservers_, changes);
    // True means the store did change, even if no record here was affected.
    return true;
}

// Forgets every record and pending change; records still held elsewhere are detached from the
// context.
void ObjectContext::reset()
{
    // Detaching every registered record, including those no longer pending.
    for (auto& [id, weak] : registry_)
        if (auto r = weak.lock())
            r->context_ = nullptr;
    // Records in changed_ are detached too; an unsaved insert may be in changed_ with no live
    // registry entry, since deleteObject can remove it from the registry.
    for (auto& [id, r] : changed_)
        r->context_ = nullptr;
    // dataVersion_ and observers are kept.
    registry_.clear();
    changed_.clear();
    joinChanges_.clear();
}

// Clears every cached to-many set except on unsaved inserts, and sweeps expired registry entries
// on the way.
void ObjectContext::dropToManyCaches()
{
    // Runs after every save: records released since are let go here rather than walked again.
    for (auto it = registry_.begin(); it != registry_.end();) {
        // Expired entries are erased here rather than walked again at the next sweep.
        auto r = it->second.lock();
        if (!r) {
            it = registry_.erase(it);
            continue;
        }
        ++it;
        // Inserted records keep their sets, which insert started as empty and which no stored rows
        // back.
        if (r->inserted_)
            continue;
        for (auto& m : r->toMany_)
            m.reset();
    }
}

// Both observer kinds draw tokens from one counter, so removeObserver can erase a token from both
// maps.
ObjectContext::Token ObjectContext::addDidSaveObserver(std::function<void(const ChangeList&)> fn)
{
    // Tokens are never reused within a context.
    Token t = nextToken_++;
    didSaveObservers_[t] = std::move(fn);
    return t;
}

ObjectContext::Token ObjectContext::addChangeObserver(std::function<void(const ChangeList&)> fn)
{
    Token t = nextToken_++;
    changeObservers_[t] = std::move(fn);
    return t;
}

// Unknown tokens are ignored.
void ObjectContext::removeObserver(Token token)
{
    didSaveObservers_.erase(token);
    changeObservers_.erase(token);
}

// Calls every observer registered when notification starts.
void ObjectContext::notify(std::map<Token, std::function<void(const ChangeList&)>>& observers, const ChangeList& changes)
{
    // Tokens are copied first, so observers added during the loop are not called this time and
    // removed ones are skipped.
    std::vector<Token> tokens;
    for (const auto& [t, fn] : observers)
        tokens.push_back(t);
    // Each token is looked up again because an earlier observer may have removed it.
    for (Token t : tokens) {
        auto it = observers.find(t);
        if (it != observers.end()) {
            // The function is copied so it keeps running after it removes its own entry.
            auto fn = it->second; // an observer may remove itself
            fn(changes);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fetching

bool ObjectContext::pendingChangesAffect(const EntityDef& root, const Predicate& predicate,
                                          const std::vector<SortDescriptor>& sort) const
{
    // With no pending changes the store's answer is always current.
    if (changed_.empty() && joinChanges_.empty())
        return false;
    // Entities whose pending changes could alter the result, starting with the root.
    std::set<int> entities{root.number};
    bool usesAny = false;
    // Adds every entity reached through links along the predicate paths, whatever the link kind.
    std::function<void(const Predicate::Node*)> walk = [&](const Predicate::Node* n) {
        if (!n)
            return;
        for (const auto& c : n->children)
            walk(c.get());
        if (n->kind != Predicate::Node::Kind::Compare)
            return;
        // Any-of-many nodes read join tables, so pending pair changes matter to them.
        usesAny |= n->any;
        const EntityDef* e = &root;
        // Field names in a path are passed over; only links move e.
        for (const auto& part : n->path)
            if (const LinkDef* l = e->link(part)) {
                e = &Schema::instance().entity(l->target);
                entities.insert(e->number);
            }
    };
    // Sort paths add the entities of their hops, since a changed hop changes the sort key.
    walk(predicate.root());
    // Only elements before a dot are followed; the final element is a field.
    for (const auto& s : sort) {
        const EntityDef* e = &root;
        size_t start = 0;
        while (true) {
            size_t dot = s.keyPath.find('.', start);
            if (dot == std::string::npos)
                break;
            if (const LinkDef* l = e->link(s.keyPath.substr(start, dot - start))) {
                e = &Schema::instance().entity(l->target);
                entities.insert(e->number);
            }
            start = dot + 1;
        }
    }
    // Any pending join change could alter an any-of-many result.
    if (usesAny && !joinChanges_.empty())
        return true;
    // A changed record of a reached entity that still has changes forces the merged fetch: a
    // filter on project.name with an edited project falls back to memory.
    for (const auto& [id, r] : changed_)
        if (entities.count(id.entity) && r->hasChanges())
            return true;
    return false;
}

// Returns ids as if pending changes were saved: a store query widened by the changed records, with
// the predicate, sort, offset and limit applied in memory.
std::vector<ObjectID> ObjectContext::fetchIDsMerged(const EntityDef& root, const FetchRequest& request)
{
    // Sort and limits are left to the in-memory pass; the store query only gathers candidates.
    Compiled c = compile(root, request.predicate, {}, {});
    std::string sql = "SELECT t0.Z_PK FROM " + c.from + (c.where.empty() ? "" : " WHERE " + c.where);
    // A set, so candidates from several sources appear once.
    std::set<ObjectID> candidates;
    {
        // The Statement is scoped so it is released before the loads below.
        Statement st(connection_->handle(), sql);
        for (size_t i = 0; i < c.binds.size(); ++i)
            st.bindAny(static_cast<int>(i + 1), c.binds[i]);
        while (st.step())
            candidates.insert(ObjectID{root.number, st.int64(0), 0});
    }
    // Records whose own values changed here, and those linked to a changed record, may match
    // differently from what the store says.
    std::map<std::string, std::vector<std::int64_t>> linkedTo; // to-one column -> changed target keys
    // Changed root records might match now, whether or not the store says so.
    for (const auto& [id, r] : changed_) {
        if (id.entity == root.number && !r->deleted_)
            candidates.insert(id);
        // A changed stored record is looked up through the root's direct to-one links that point
        // at its entity.
        if (id.pk > 0)
            for (const auto& l : root.links)
                if (l.kind == LinkKind::ToOne && l.target == id.entity)
                    linkedTo[l.column].push_back(id.pk);
    }
    // Either side of a pending pair may belong to the root entity.
    for (const auto& [key, added] : joinChanges_) {
        if (key.first.entity == root.number)
            candidates.insert(key.first);
        if (key.second.entity == root.number)
            candidates.insert(key.second);
    }
    // Root rows pointing at a changed record are added, in chunks of 500 keys per query.
    for (const auto& [column, keys] : linkedTo) {
        for (size_t start = 0; start < keys.size(); start += 500) {
            std::string q = "SELECT Z_PK FROM " + root.table + " WHERE " + column + " IN (";
            size_t end = std::min(keys.size(), start + 500);
            for (size_t i = start; i < end; ++i)
                q += i == start ? "?" : ",?";
            Statement st(connection_->handle(), q + ")");
            for (size_t i = start; i < end; ++i)
                st.bind(static_cast<int>(i - start + 1), keys[i]);
            while (st.step())
                candidates.insert(ObjectID{root.number, st.int64(0), 0});
        }
    }

    // Records for each candidate, in id order.
    std::vector<RecordPtr> records;
    records.reserve(candidates.size());
    // Deleted candidates are skipped before loading.
    for (const auto& id : candidates) {
        auto it = changed_.find(id);
        if (it != changed_.end() && it->second->deleted_)
            continue;
        records.push_back(objectWithID(id));
    }
    // One batched load; candidates whose row vanished become removed.
    loadRecords(records);
    std::vector<RecordPtr> matches;
    // The predicate runs in memory against current values, removing store matches that no longer
    // hold.
    for (const auto& r : records)
        if (!r->removed_ && (request.predicate.matchesAll() || evaluate(*request.predicate.root(), *r, *store_)))
            matches.push_back(r);

    {
        // Sort keys are computed once per record instead of in every comparison.
        std::vector<std::vector<Value>> keys(matches.size());
        for (size_t i = 0; i < matches.size(); ++i)
            for (const auto& s : request.sort)
                keys[i].push_back(matches[i]->valueAtPath(s.keyPath));
        // Sorting indexes keeps the keys and records paired.
        std::vector<size_t> order(matches.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // Stable, so records with equal keys keep the id order they came in.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            for (size_t k = 0; k < request.sort.size(); ++k) {
                int c = compareForSort(keys[a][k], keys[b][k]);
                if (c != 0)
                    return request.sort[k].ascending ? c < 0 : c > 0;
            }
            // Ties follow SQL's t0.Z_PK tiebreak for stored records.
            const ObjectID &ia = matches[a]->objectID(), &ib = matches[b]->objectID();
            // Unsaved records follow stored ones, in the order they were inserted.
            if ((ia.pk == 0) != (ib.pk == 0))
                return ib.pk == 0;
            // Unsaved records come after stored ones, in temporary-id order, the order of
            // insertion.
            return ia.pk != ib.pk ? ia.pk < ib.pk : ia.temp < ib.temp;
        });
        std::vector<RecordPtr> sorted;
        sorted.reserve(matches.size());
        for (size_t i : order)
            sorted.push_back(matches[i]);
        matches.swap(sorted);
    }
    std::vector<ObjectID> ids;
    // A limit of 0 means no limit: 10 matches with offset 8 and limit 5 yield entries 8 and 9.
    size_t begin = std::min(request.offset, matches.size());
    size_t end = request.limit ? std::min(matches.size(), begin + request.limit) : matches.size();
    for (size_t i = begin; i < end; ++i)
        ids.push_back(matches[i]->objectID());
    return ids;
}

std::vector<ObjectID> ObjectContext::fetchIDs(const FetchRequest& request)
{
    const EntityDef* root = Schema::instance().entity(request.entity);
    if (!root)
        throw QueryError("unknown entity \"" + request.entity + "\"");
    // Validation runs before either path.
    request.predicate.validate(*root);
    // The store's answer is used only when no pending change could alter it.
    if (pendingChangesAffect(*root, request.predicate, request.sort))
        return fetchIDsMerged(*root, request);
    Compiled c = compile(*root, request.predicate, request.sort, {});
    // ORDER BY always has at least the key tiebreak.
    std::string sql = "SELECT t0.Z_PK FROM " + c.from + (c.where.empty() ? "" : " WHERE " + c.where) + " ORDER BY " + c.orderBy;
    // OFFSET needs a LIMIT in SQLite; -1 means no limit, so offset 20 alone gives "LIMIT -1 OFFSET
    // 20".
    if (request.limit || request.offset)
        sql += " LIMIT " + std::to_string(request.limit ? static_cast<long long>(request.limit) : -1LL) + " OFFSET " +
               std::to_string(request.offset);
    auto& st = connection_->prepare(sql);
    for (size_t i = 0; i < c.binds.size(); ++i)
        st.bindAny(static_cast<int>(i + 1), c.binds[i]);
    std::vector<ObjectID> ids;
    while (st.step())
        ids.push_back(ObjectID{root->number, st.int64(0), 0});
    st.reset();
    return ids;
}

// Loads the records reachable by each path from the held records in one batch per path;
// windowLinked_ keeps them alive along with the result.
FetchResult ObjectContext::prefetched(FetchResult result, const std::vector<std::string>& paths)
{
    // Each path's records are appended after the previous path's and loaded as their own slice.
    for (const auto& path : paths) {
        size_t first = result.windowLinked_.size();
        for (auto& r : result.held_)
            if (auto l = r->linkAtPath(path))
                result.windowLinked_.push_back(std::move(l));
        // The slice runs from first to the end, only this path's records.
        loadRecords({result.windowLinked_.begin() + static_cast<std::ptrdiff_t>(first), result.windowLinked_.end()});
    }
    return result;
}

// Returns records for a request: faults loaded by window, records gathered from merged ids, or
// rows read eagerly in one query.
FetchResult ObjectContext::fetch(const FetchRequest& request)
{
    const EntityDef* root = Schema::instance().entity(request.entity);
    if (!root)
        throw QueryError("unknown entity \"" + request.entity + "\"");
    request.predicate.validate(*root);
    // Faults, and results that must reflect pending changes, start from a list of ids.
    if (request.returnsObjectsAsFaults || pendingChangesAffect(*root, request.predicate, request.sort)) {
        // fetchIDs takes the merged path itself when needed.
        FetchResult result(this, fetchIDs(request), request.batchSize, request.prefetch);
        // Non-fault requests load every record now and return them held, with prefetch.
        if (!request.returnsObjectsAsFaults)
            return prefetched(FetchResult(this, result.all()), request.prefetch);
        return result;
    }
    // Eager: the rows come with the query.
    Compiled c = compile(*root, request.predicate, request.sort, {});
    // One query returns every stored column, so no second read per record is needed.
    std::string sql = "SELECT " + columnList(*root, "t0") + " FROM " + c.from + (c.where.empty() ? "" : " WHERE " + c.where) +
                      " ORDER BY " + c.orderBy;
    if (request.limit || request.offset)
        sql += " LIMIT " + std::to_string(request.limit ? static_cast<long long>(request.limit) : -1LL) + " OFFSET " +
               std::to_string(request.offset);
    // The LIMIT form matches fetchIDs.
    auto& st = connection_->prepare(sql);
    for (size_t i = 0; i < c.binds.size(); ++i)
        st.bindAny(static_cast<int>(i + 1), c.binds[i]);
    // Records in SQL order.
    std::vector<RecordPtr> records;
    // Column 0 is the key; the rest follow columnList's order.
    while (st.step()) {
        ObjectID id{root->number, st.int64(0), 0};
        RecordPtr r = objectWithID(id);
        // A record already loaded keeps its in-memory values, so edits made since are not
        // overwritten by the row.
        if (!r->loaded_) {
            int col = 1;
            for (size_t i = 0; i < root->fields.size(); ++i)
                r->values_[i] = st.value(col++, root->fields[i].type);
            for (size_t i = 0; i < root->links.size(); ++i)
                if (root->links[i].kind == LinkKind::ToOne) {
                    r->toOne_[i] = st.isNull(col) ? ObjectID{} : ObjectID{root->links[i].target, st.int64(col), 0};
                    ++col;
                }
            r->committed_ = r->values_;
            r->committedToOne_ = r->toOne_;
            r->loaded_ = true;
        }
        records.push_back(std::move(r));
    }
    st.reset();
    // The records are loaded, so the result serves them directly.
    return prefetched(FetchResult(this, std::move(records)), request.prefetch);
}

// Collects what visitIDsAndValues visits, one pair per row in order.
std::vector<std::pair<ObjectID, std::vector<Value>>> ObjectContext::fetchIDsAndValues(const FetchRequest& request,
                                                                                      const std::vector<std::string>& keyPaths)
{
    std::vector<std::pair<ObjectID, std::vector<Value>>> out;
    visitIDsAndValues(request, keyPaths, [&](const ObjectID& id, const std::vector<Value>& values) { out.emplace_back(id, values); });
    return out;
}

// Calls visit for each matching row with its id and the values at keyPaths, in sort order; expect,
// when given, learns the row count before the first visit on the in-memory sort path.
void ObjectContext::visitIDsAndValues(const FetchRequest& request, const std::vector<std::string>& keyPaths,
                                      const std::function<void(const ObjectID&, const std::vector<Value>&)>& visit,
                                      const std::function<void(size_t)>& expect)
{
    const EntityDef* root = Schema::instance().entity(request.entity);
    if (!root)
        throw QueryError("unknown entity \"" + request.entity + "\"");
    request.predicate.validate(*root);
    // With pending changes that matter, rows come from merged ids and values from memory, in
    // batches of 500; expect is not called on this path.
    if (pendingChangesAffect(*root, request.predicate, request.sort)) {
        // Batches of 500 load the records as the loop reaches them.
        FetchResult result(this, fetchIDsMerged(*root, request), 500, {});
        for (size_t i = 0; i < result.size(); ++i) {
            RecordPtr r = result.at(i);
            std::vector<Value> values;
            for (const auto& p : keyPaths)
                values.push_back(r->valueAtPath(p));
            visit(r->objectID(), values);
        }
        return;
    }
    // Resolves a path to its final field's type; a link at the end, or a hop that is not to-one,
    // throws.
    auto typeAt = [&](const std::string& p) {
        const EntityDef* e = root;
        size_t start = 0;
        while (true) {
            size_t dot = p.find('.', start);
            std::string part = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (dot == std::string::npos) {
                const FieldDef* f = e->field(part);
                if (!f)
                    throw QueryError("key path \"" + p + "\": " + e->name + " has no field \"" + part + "\"");
                return f->type;
            }
            const LinkDef* l = e->link(part);
            if (!l || l->kind != LinkKind::ToOne)
                throw QueryError("key path \"" + p + "\": " + e->name + " has no to-one link \"" + part + "\"");
            e = &Schema::instance().entity(l->target);
            start = dot + 1;
        }
    };
    // The type of each requested value, also checking every path up front.
    std::vector<FieldType> types;
    for (const auto& p : keyPaths)
        types.push_back(typeAt(p));

    // SQLite's sorter costs more than the scan itself on a long list; the rows sort faster here
    // on their keys, in SQLite's order (absent first, texts bytewise, the row key last).
    enum class KeyKind { Integer, Real, Text };
    // Field types whose values fit in 8 bytes or one text slice can be sorted here; any other type
    // has no kind.
    auto kindOf = [](FieldType t) -> std::optional<KeyKind> {
        switch (t) {
        case FieldType::Boolean:
        case FieldType::Int32:
        case FieldType::Int64: return KeyKind::Integer;
        case FieldType::Float:
        case FieldType::Date: return KeyKind::Real;
        case FieldType::String: return KeyKind::Text;
        default: return std::nullopt;
        }
    };
    // Number of sort keys; compact columns start with them.
    const size_t keyCount = request.sort.size();
    // Compact columns: the sort keys first, then value paths not already among them.
    std::vector<KeyKind> kinds; // of the compact columns: the sort keys, then the other values
    // Sorting here needs at least one sort key, no limit or offset, and sort keys of compact kinds
    // only.
    bool sortHere = keyCount && !request.limit && !request.offset;
    // The loop stops at the first key without a compact kind.
    for (size_t k = 0; sortHere && k < keyCount; ++k) {
        auto kind = kindOf(typeAt(request.sort[k].keyPath));
        sortHere = kind.has_value();
        kinds.push_back(kind.value_or(KeyKind::Integer));
    }
    // Values are read from the compact columns only when every requested type is compact too.
    bool compactValues = sortHere;
    for (FieldType t : types)
        compactValues = compactValues && kindOf(t);
    // Extra SQL columns: value paths first unless compact, then the sort keys, then compact value
    // paths not among the keys.
    std::vector<std::string> columns;
    // For each value path, the compact column holding it.
    std::vector<size_t> valueColumn(types.size());
    // Without compact values the values are read as typed columns before the sort keys.
    if (!compactValues)
        columns = keyPaths;
    // Sort keys are read as extra columns only when sorting here.
    if (sortHere)
        for (const auto& sd : request.sort)
            columns.push_back(sd.keyPath);
    // A value path equal to a sort key reuses that key's column. With sort ["date"] and keyPaths
    // ["title", "date"], the columns become ["date", "title"] and valueColumn becomes [1, 0].
    if (compactValues)
        for (size_t i = 0; i < keyPaths.size(); ++i) {
            size_t k = 0;
            while (k < keyCount && request.sort[k].keyPath != keyPaths[i])
                ++k;
            // A path not among the sort keys gets its own column after them.
            if (k == keyCount) {
                k = kinds.size();
                kinds.push_back(*kindOf(types[i]));
                columns.push_back(keyPaths[i]);
            }
            valueColumn[i] = k;
        }

    // The request's sort still goes to compile, which validates it and joins its paths.
    Compiled c = compile(*root, request.predicate, request.sort, columns);
    std::string sql = "SELECT t0.Z_PK";
    for (const auto& x : c.extra)
        sql += ", " + x;
    sql += " FROM " + c.from + (c.where.empty() ? "" : " WHERE " + c.where);
    // Sorting here skips SQLite's ORDER BY.
    if (!sortHere)
        sql += " ORDER BY " + c.orderBy;
    if (request.limit || request.offset)
        sql += " LIMIT " + std::to_string(request.limit ? static_cast<long long>(request.limit) : -1LL) + " OFFSET " +
               std::to_string(request.offset);
    auto& st = connection_->prepare(sql);
    for (size_t i = 0; i < c.binds.size(); ++i)
        st.bindAny(static_cast<int>(i + 1), c.binds[i]);
    // One values vector is reused for every visit.
    std::vector<Value> values(types.size());
    // Rows already in SQL order are passed straight to visit.
    if (!sortHere) {
        while (st.step()) {
            for (size_t i = 0; i < types.size(); ++i)
                values[i] = st.value(static_cast<int>(i + 1), types[i]);
            visit(ObjectID{root->number, st.int64(0), 0}, values);
        }
        st.reset();
        return;
    }

    // Row by row: the compact columns as 8-byte numbers (texts as a place in one buffer), with a
    // byte per column that says whether it is absent. Values of other types are kept as they are.
    union Key {
        // For Integer keys, including booleans.
        std::int64_t integer;
        double real;
        struct {
            std::uint32_t offset, size;
        } text;
    };
    // Compact columns per row; keys and absent are laid out row-major with this stride.
    const size_t width = kinds.size();
    // SQL column of the first compact column: right after Z_PK when values are compact, otherwise
    // after the value columns.
    const int firstCompact = static_cast<int>(1 + (compactValues ? 0 : types.size()));
    // Lists reload after every save: their buffers stay with the thread so that a reload does
    // not fault in fresh pages. A nested call (from a visitor) gets buffers of its own.
    struct Ordered {
        // The order-preserving prefix of the first sort key.
        std::uint64_t first;
        std::uint32_t row;
    };
    // Reused between calls on this thread, so a reload does not allocate again.
    struct Buffers {
        std::vector<Key> keys;
        std::vector<unsigned char> absent;
        std::string texts;
        std::vector<std::int64_t> pks;
        std::vector<Ordered> ordered, spare;
        // Marks buffers in use, so a nested call does not take them.
        bool busy = false;
    };
    // One set per thread.
    thread_local Buffers kept;
    std::optional<Buffers> own;
    // A call made while the thread's buffers are in use gets its own, freed on return.
    Buffers& buf = kept.busy ? own.emplace() : kept;
    buf.busy = true;
    struct Release {
        Buffers& b;
        // Runs on every exit, exceptions included, to free the buffers for the next call.
        ~Release()
        {
            b.busy = false;
            // A very long list should not pin its buffers for the rest of the thread's life.
            if (b.keys.capacity() * sizeof(Key) + b.texts.capacity() + b.pks.capacity() * 8 +
                    (b.ordered.capacity() + b.spare.capacity()) * sizeof(Ordered) >
                (std::size_t(64) << 20)) {
                // Above 64 MiB of capacity the buffers are released instead of kept.
                b.keys = {};
                b.absent = {};
                b.texts = {};
                b.pks = {};
                b.ordered = {};
                b.spare = {};
            }
        }
    } release{buf};
    // Local names for the buffers of this call.
    std::vector<Key>& keys = buf.keys;
    std::vector<unsigned char>& absent = buf.absent;
    std::string& texts = buf.texts;
    std::vector<std::int64_t>& pks = buf.pks;
    // Sizes are cleared while capacities are kept.
    keys.clear();
    absent.clear();
    texts.clear();
    pks.clear();
    // Holds the typed values of every row, row-major, when values are not compact.
    std::vector<Value> rowValues;
    {
        // The largest row key bounds the number of rows: reserve once rather than grow.
        auto& max = connection_->prepare("SELECT max(Z_PK) FROM " + root->table);
        // The largest key bounds the reservation, clamped to 0..2^22 (4194304) rows; an empty
        // table reserves nothing.
        size_t hint = max.step() && !max.isNull(0) ? static_cast<size_t>(std::clamp<std::int64_t>(max.int64(0), 0, 1 << 22)) : 0;
        max.reset();
        pks.reserve(hint);
        keys.reserve(hint * width);
        absent.reserve(hint * width);
    }
    // The statement is reset before any exception leaves, so its next use starts clean.
    try {
        while (st.step()) {
            // Row keys in read order; row numbers below index all buffers.
            pks.push_back(st.int64(0));
            if (!compactValues)
                for (size_t i = 0; i < types.size(); ++i)
                    rowValues.push_back(st.value(static_cast<int>(i + 1), types[i]));
            // Every row adds one key and one absent byte per compact column.
            for (size_t k = 0; k < width; ++k) {
                const int col = firstCompact + static_cast<int>(k);
                Key key{};
                // An absent value is stored as a zeroed key with its absent byte set.
                const bool none = st.isNull(col);
                absent.push_back(none);
                if (!none) {
                    switch (kinds[k]) {
                    case KeyKind::Integer: key.integer = st.int64(col); break;
                    case KeyKind::Real: key.real = st.real(col); break;
                    case KeyKind::Text: {
                        // The view is valid only until the next step, so its bytes are copied into
                        // texts at once.
                        std::string_view t = st.textView(col);
                        key.text = {static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(t.size())};
                        // All texts share one buffer; keys hold offset and size into it.
                        texts += t;
                        break;
                    }
                    }
                }
                keys.push_back(key);
            }
        }
    } catch (...) {
        st.reset();
        throw;
    }
    st.reset();
    // Number of rows read.
    const size_t rows = pks.size();
    // Compares rows on the sort keys from..to-1, each in its direction.
    auto compareKeys = [&](std::uint32_t a, std::uint32_t b, size_t from, size_t to) {
        // Compares rows a and b on keys from..to-1, each in its direction; 0 when all are equal.
        const Key* ka = &keys[a * width];
        const Key* kb = &keys[b * width];
        const unsigned char* na = &absent[a * width];
        const unsigned char* nb = &absent[b * width];
        // Later keys are read only when earlier ones are equal.
        for (size_t k = from; k < to; ++k) {
            int cmp;
            // Absent values come first ascending and, through the direction flip below, last
            // descending, as NULLs do in SQLite.
            if (na[k] || nb[k]) {
                cmp = na[k] == nb[k] ? 0 : na[k] ? -1 : 1;
            } else {
                switch (kinds[k]) {
                // Whole numbers compare as int64.
                case KeyKind::Integer: cmp = ka[k].integer < kb[k].integer ? -1 : ka[k].integer > kb[k].integer ? 1 : 0; break;
                // Reals compare as doubles; -0 and 0 are equal.
                case KeyKind::Real: cmp = ka[k].real < kb[k].real ? -1 : ka[k].real > kb[k].real ? 1 : 0; break;
                default:
                    // Texts compare bytewise, as SQLite's default collation does.
                    cmp = std::string_view(texts.data() + ka[k].text.offset, ka[k].text.size)
                              .compare(std::string_view(texts.data() + kb[k].text.offset, kb[k].text.size));
                    break;
                }
            }
            if (cmp != 0)
                return request.sort[k].ascending ? cmp : -cmp;
        }
        return 0;
    };
    // The first key also as an unsigned prefix that never orders two rows against their true
    // order; equal prefixes decide nothing.
    auto prefix = [&](size_t row) -> std::uint64_t {
        // 0 stays reserved for an absent key, below every present one.
        std::uint64_t p = 0;
        // Present keys are encoded as unsigned numbers in the same order as their values.
        if (!absent[row * width]) {
            const Key& key = keys[row * width];
            std::uint64_t bits = 0;
            switch (kinds[0]) {
            // Flipping the sign bit orders int64 as unsigned: -1 becomes 0x7FFFFFFFFFFFFFFF and 0
            // becomes 0x8000000000000000.
            case KeyKind::Integer: bits = static_cast<std::uint64_t>(key.integer) ^ (std::uint64_t(1) << 63); break;
            case KeyKind::Real: {
                // -0 becomes 0 so it shares a prefix with 0, which it equals.
                double d = key.real == 0 ? 0.0 : key.real; // -0 equals 0
                std::memcpy(&bits, &d, sizeof bits);
                // Negative doubles have all bits inverted, positive ones get the sign bit set, so
                // the unsigned order of the bits matches the numeric order.
                bits = (bits >> 63) ? ~bits : bits | (std::uint64_t(1) << 63);
                break;
            }
            case KeyKind::Text:
                // The first eight bytes big-endian, zero-padded: texts that share those bytes
                // share a prefix and are decided by the full comparison.
                for (std::uint32_t i = 0; i < 8; ++i)
                    bits = bits << 8 | (i < key.text.size ? static_cast<unsigned char>(texts[key.text.offset + i]) : 0u);
                break;
            }
            // Shifting right by one keeps the order without being strict, and +1 cannot overflow;
            // present keys then start at 1. Integers 4 and 5 both map to 0x4000000000000003, so
            // the full keys decide between them.
            p = (bits >> 1) + 1;
        }
        // Inverting reverses the order for a descending first key; an absent key then becomes the
        // largest and comes last.
        return request.sort[0].ascending ? p : ~p;
    };
    // Rows first by the prefix alone, then each run of equal prefixes (a day of a dated list)
    // by every key: most runs are short, so few comparisons reach the full keys.
    std::vector<Ordered>& ordered = buf.ordered;
    // Every row starts as its prefix and row number.
    ordered.resize(rows);
    for (size_t i = 0; i < rows; ++i)
        ordered[i] = {prefix(i), static_cast<std::uint32_t>(i)};
    // Below 1024 rows a comparison sort on the prefix suffices.
    if (rows < 1024) {
        std::sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) { return a.first < b.first; });
    } else {
        // A byte at a time from the lowest, skipping the bytes every row shares (most, for dates).
        std::vector<Ordered>& spare = buf.spare;
        // Scratch space for the radix passes.
        spare.resize(rows);
        // One 256-entry histogram for each of the eight prefix bytes, all filled in one pass.
        std::vector<std::array<std::uint32_t, 256>> counts(8);
        // One read of the rows counts all eight bytes.
        for (const Ordered& o : ordered)
            for (unsigned b = 0; b < 8; ++b)
                ++counts[b][(o.first >> (8 * b)) & 0xff];
        // Least significant byte first; each pass is stable, so after the last the rows are
        // ordered by the full 64-bit prefix.
        for (unsigned b = 0; b < 8; ++b) {
            auto& count = counts[b];
            // A byte shared by every row (its count equals rows) cannot reorder anything, so its
            // pass is skipped.
            if (std::find(count.begin(), count.end(), rows) != count.end())
                continue;
            // Turns counts into starting positions: counts 3, 0, 2 become 0, 3, 3.
            std::uint32_t sum = 0;
            for (auto& c : count)
                sum += std::exchange(c, sum);
            // Rows are scattered in their current order, which keeps the pass stable.
            for (const Ordered& o : ordered)
                spare[count[(o.first >> (8 * b)) & 0xff]++] = o;
            // The output becomes the input of the next pass.
            ordered.swap(spare);
        }
    }
    // All sort keys, then the row key, as SQL's trailing t0.Z_PK would order them.
    auto full = [&](const Ordered& a, const Ordered& b) {
        if (int c = compareKeys(a.row, b.row, 0, keyCount))
            return c < 0;
        // The row key decides only when every sort key is equal.
        return pks[a.row] < pks[b.row];
    };
    // Between runs the prefix order is already right; only rows sharing a prefix need full
    // comparisons.
    for (size_t start = 0; start < rows;) {
        size_t end = start + 1;
        // Extends the run while the prefix is unchanged.
        while (end < rows && ordered[end].first == ordered[start].first)
            ++end;
        // Runs of one row need no sorting.
        if (end - start > 1)
            std::sort(ordered.begin() + static_cast<std::ptrdiff_t>(start), ordered.begin() + static_cast<std::ptrdiff_t>(end), full);
        start = end;
    }
    // Reported after sorting, before the first visit.
    if (expect)
        expect(rows);
    // Rows are visited in their final order.
    for (const Ordered& o : ordered) {
        const size_t row = o.row;
        // Compact values are rebuilt from their key columns.
        if (compactValues) {
            const Key* k = &keys[row * width];
            const unsigned char* none = &absent[row * width];
            for (size_t i = 0; i < types.size(); ++i) {
                const size_t col = valueColumn[i];
                // An absent column yields an empty Value.
                if (none[col]) {
                    values[i] = Value{};
                    continue;
                }
                switch (types[i]) {
                // Booleans were read as integers; any nonzero value is true.
                case FieldType::Boolean: values[i] = k[col].integer != 0; break;
                // Floats and dates were both read as doubles; floats are passed through
                // storedFloat.
                case FieldType::Float: values[i] = storedFloat(k[col].real); break;
                case FieldType::Date: values[i] = Date{k[col].real}; break;
                case FieldType::String: values[i] = std::string(texts.data() + k[col].text.offset, k[col].text.size); break;
                // Int32 and Int64 use the integer as read.
                default: values[i] = k[col].integer; break;
                }
            }
        } else {
            // Each row is visited once, so its values can be moved out.
            for (size_t i = 0; i < types.size(); ++i)
                values[i] = std::move(rowValues[row * types.size() + i]);
        }
        // Ids come from the keys read in column 0.
        visit(ObjectID{root->number, pks[row], 0}, values);
    }
}

// Counts matching rows after offset and limit, through the merged list when pending changes
// matter.
size_t ObjectContext::count(const FetchRequest& request)
{
    const EntityDef* root = Schema::instance().entity(request.entity);
    if (!root)
        throw QueryError("unknown entity \"" + request.entity + "\"");
    request.predicate.validate(*root);
    // Sorting cannot change a count, so no sort keys are passed.
    if (pendingChangesAffect(*root, request.predicate, {}))
        return fetchIDsMerged(*root, request).size();
    // A plain COUNT(*) over the compiled joins and conditions.
    Compiled c = compile(*root, request.predicate, {}, {});
    std::string sql = "SELECT COUNT(*) FROM " + c.from + (c.where.empty() ? "" : " WHERE " + c.where);
    auto& st = connection_->prepare(sql);
    for (size_t i = 0; i < c.binds.size(); ++i)
        st.bindAny(static_cast<int>(i + 1), c.binds[i]);
    // COUNT(*) always returns one row.
    st.step();
    auto n = static_cast<size_t>(st.int64(0));
    st.reset();
    // Offset and limit apply to the count arithmetically: 50 rows with offset 45 and limit 10
    // count 5, and an offset past the end counts 0.
    size_t begin = std::min(request.offset, n);
    size_t total = n - begin;
    // A limit of 0 means no limit.
    return request.limit ? std::min(total, request.limit) : total;
}

} // namespace zorv
