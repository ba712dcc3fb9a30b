// Reads generated cases from stdin, one a line, and reports every result that
// differs from the expected one. Lines:
//   add|sub|mul|div A B EXPECTED   parse TEXT EXPECTED   round A DIGITS EXPECTED
//   cmp A B -1|0|1   fromdouble HEXBITS EXPECTED   todouble A HEXBITS
#include "format/decimal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

using zorv::Decimal;

namespace {

// Returns the parsed operand, or not-a-number when the text is rejected; it only ever clears ok,
// so the caller resets ok to true for each line and one bad operand marks the whole case.
Decimal parse(const std::string& text, bool& ok)
{
    auto d = Decimal::fromString(text);
    if (!d) {
        ok = false;
        return Decimal::notANumber();
    }
    return *d;
}

std::uint64_t bitsOf(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

int main()
{
    std::string line;
    long cases = 0;
    long failures = 0;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        std::istringstream in(line);
        std::string op, a, b, expected;
        in >> op >> a >> b;
        in >> expected;
        bool ok = true;
        std::string got;
        if (op == "add" || op == "sub" || op == "mul" || op == "div") {
            const Decimal x = parse(a, ok);
            const Decimal y = parse(b, ok);
            const Decimal r = op == "add" ? x + y : op == "sub" ? x - y : op == "mul" ? x * y : x / y;
            got = r.toString();
        } else if (op == "parse") {
            expected = b;
            auto d = Decimal::fromString(a);
            got = d ? d->toString() : "nullopt";
        } else if (op == "round") {
            got = parse(a, ok).rounded(std::stoi(b)).toString();
        } else if (op == "cmp") {
            const auto c = parse(a, ok) <=> parse(b, ok);
            got = c < 0 ? "-1" : c > 0 ? "1" : "0";
        } else if (op == "fromdouble") {
            expected = b;
            const std::uint64_t bits = std::stoull(a, nullptr, 16);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            got = Decimal::fromDouble(v).toString();
        } else if (op == "todouble") {
            expected = b;
            char buf[32];
            // Prints exactly 16 lowercase, zero-padded hex digits, so expected bits in the input
            // must use the same form.
            std::snprintf(buf, sizeof buf, "%016" PRIx64, bitsOf(parse(a, ok).toDouble()));
            got = buf;
        } else {
            std::cerr << "unknown case: " << line << "\n";
            return 2;
        }
        ++cases;
        // An unparsable operand fails the case even when the printed result happens to match;
        // counting goes on after the first 50 failures, which are the only ones printed.
        if (!ok || got != expected) {
            ++failures;
            if (failures <= 50)
                std::cout << "MISMATCH " << line << "\n    got " << (ok ? got : "unparsable operand") << "\n";
        }
    }
    std::cout << cases << " cases, " << failures << " mismatches\n";
    // Exit code 0 needs at least one case and no failures, so empty input gives 1; an unknown op
    // has already exited with 2.
    return failures == 0 && cases > 0 ? 0 : 1;
}
