/*
 * Turns the argument list after the program name into SimOptions, returning at the first bad
 * option with an error that names the option and its value. Small parsers read numbers, TABLE:ADDR
 * references, TABLE:ADDR=WORD words, TABLE:ADDR=MS delays and value:/address: echo kinds. Each
 * returns a Result, and parseSimOptions wraps that Result's error text with the option name and
 * value. The three flags take no value, and every other known option takes the next argument.
 * Repeatable options collect into vectors, sets or maps, while single-valued options keep the last
 * value given. helpText restates, for the user, behaviour that lives in the server code.
 */
#include "sim/sim_options.h"

#include <charconv>
#include <fmt/format.h>

namespace duz::sim {

namespace {

// Decimal, or hexadecimal with a 0x prefix; the whole text must be a number.
bool parseNumber(const std::string& text, long long& out) {
    // An optional minus sign comes first, then an optional 0x prefix. For example, "-0x10" sets
    // start to 3, sets base to 16 and gives magnitude 16 and out -16.
    int base = 10;
    std::size_t start = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) start = 1;
    // The size test needs at least one character after the prefix. A bare "0x" therefore stays
    // decimal, where from_chars stops after the "0" and the end check rejects it.
    if (text.size() > start + 2 && text[start] == '0' && (text[start + 1] == 'x' || text[start + 1] == 'X')) {
        base = 16;
        start += 2;
    }
    // This rejects an empty text and a lone "-" or "-0x".
    if (start >= text.size()) return false;
    unsigned long long magnitude = 0;
    // from_chars into an unsigned type takes no sign, so "+5" and "--5" fail here.
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + text.size(), magnitude, base);
    // The 2^40 cap keeps the negation below within long long range. The callers' min/max checks
    // then see the true value, and no wrapped value reaches them.
    if (ec != std::errc{} || end != text.data() + text.size() || magnitude > (1ULL << 40)) return false;
    out = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// The table is the text before the first colon. "write" counts as a table only when allowWrite is
// set, and otherwise it gets the unknown-table error. For example, "input:0x1A" gives Input,
// address 26. The address is checked only against 0..0xFFFF, not against tableSize.
Result<RegisterRef> parseRef(const std::string& text, bool allowWrite) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return {{}, duz::Error{"expected TABLE:ADDR"}};
    const std::string table = text.substr(0, colon);
    RegisterRef ref;
    if (table == "holding") ref.access = Access::Holding;
    else if (table == "input") ref.access = Access::Input;
    else if (table == "write" && allowWrite) ref.access = Access::Write;
    else return {{}, duz::Error{fmt::format("unknown table \"{}\"", table)}};
    long long address = 0;
    // A negative address such as "-1" parses as a number, so the explicit address < 0 test is what
    // rejects it.
    if (!parseNumber(text.substr(colon + 1), address) || address < 0 || address > 0xFFFF)
        return {{}, duz::Error{fmt::format("bad register address \"{}\"", text.substr(colon + 1))}};
    ref.address = static_cast<std::uint16_t>(address);
    return {ref, std::nullopt};
}

// The text is split at the first '='. parseRef is called without the write table, so "write:5=1"
// fails as an unknown table.
Result<RegisterWord> parseSet(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return {{}, duz::Error{"expected TABLE:ADDR=WORD"}};
    auto ref = parseRef(text.substr(0, eq), false);
    if (!ref.ok()) return {{}, ref.error};
    // The words are stored straight into the register arrays of tableSize entries when the server
    // starts. The address must therefore be below 0x120, so the highest accepted address is 287.
    if (ref.value.address >= tableSize)
        return {{}, duz::Error{fmt::format("register address {} is outside the table (0..{})", ref.value.address,
                                           tableSize - 1)}};
    long long word = 0;
    // The word is a raw 16-bit value: 0..65535 in decimal or up to 0xFFFF in hex, and negative
    // values are rejected.
    if (!parseNumber(text.substr(eq + 1), word) || word < 0 || word > 0xFFFF)
        return {{}, duz::Error{fmt::format("bad word \"{}\" (0..65535)", text.substr(eq + 1))}};
    return {{ref.value, static_cast<std::uint16_t>(word)}, std::nullopt};
}

// The cast to int is exact because every caller passes bounds inside the int range, the widest
// being the password's full 32-bit signed range.
Result<int> parseInt(const std::string& text, long long min, long long max) {
    long long value = 0;
    if (!parseNumber(text, value) || value < min || value > max)
        return {0, duz::Error{fmt::format("bad number \"{}\" ({}..{})", text, min, max)}};
    return {static_cast<int>(value), std::nullopt};
}

// 600000 ms is ten minutes. This cap applies to --delay-ms, --split-ms and each --delay-once
// value.
constexpr long long maxDelayMs = 600000;

// TABLE:ADDR=MS
Result<std::pair<RegisterRef, int>> parseDelayOnce(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return {{}, duz::Error{"expected TABLE:ADDR=MS"}};
    auto ref = parseRef(text.substr(0, eq), true);
    if (!ref.ok()) return {{}, ref.error};
    // A once-delay must be at least 1 ms, because a zero here would be taken as no delay.
    auto ms = parseInt(text.substr(eq + 1), 1, maxDelayMs);
    if (!ms.ok()) return {{}, ms.error};
    return {{ref.value, ms.value}, std::nullopt};
}

// value:ADDR or address:ADDR
MaybeError addWrongEcho(const std::string& text, std::map<std::uint16_t, WrongEcho>& echoes) {
    // When there is no colon, substr(0, npos) yields the whole text, and the npos test on the next
    // line rejects it.
    const auto colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    if (colon == std::string::npos || (kind != "value" && kind != "address"))
        return duz::Error{"expected value:ADDR or address:ADDR"};
    long long address = 0;
    if (!parseNumber(text.substr(colon + 1), address) || address < 0 || address > 0xFFFF)
        return duz::Error{fmt::format("bad register address \"{}\"", text.substr(colon + 1))};
    // operator[] creates the entry or reuses it. Giving value:ADDR and address:ADDR for the same
    // address therefore sets both flags on one entry, and repeating a kind changes nothing.
    auto& echo = echoes[static_cast<std::uint16_t>(address)];
    (kind == "value" ? echo.value : echo.address) = true;
    return std::nullopt;
}

}  // namespace

// The options are read left to right. --help only sets a flag, so a bad option after it still
// fails.
Result<SimOptions> parseSimOptions(const std::vector<std::string>& args) {
    SimOptions opts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            opts.help = true;
            continue;
        }
        if (name == "--fixed") {
            opts.fixed = true;
            continue;
        }
        if (name == "--exit-on-eof") {
            opts.exitOnEof = true;
            continue;
        }
        static const std::set<std::string> withValue = {
            "--listen",     "--port",       "--password", "--set",      "--exception", "--delay-ms",
            "--drop-after", "--short",      "--split-ms", "--delay-once", "--wrong-echo"};
        // Any name that is neither a flag nor in withValue is unknown, including values with no
        // option before them.
        if (!withValue.count(name)) return {{}, duz::Error{fmt::format("unknown option \"{}\"", name)}};
        if (i + 1 >= args.size()) return {{}, duz::Error{fmt::format("{} needs a value", name)}};
        const std::string& value = args[++i];
        // The error reads NAME VALUE: reason. For example, "--port 70000" gives "--port 70000: bad
        // number "70000" (0..65535)".
        auto fail = [&](const MaybeError& err) {
            return Result<SimOptions>{{}, duz::Error{fmt::format("{} {}: {}", name, value, err->text)}};
        };
        if (name == "--listen") {
            // Only an empty address is refused here; the address is resolved when the server
            // starts listening.
            if (value.empty()) return fail(duz::Error{"empty address"});
            opts.listen = value;
        } else if (name == "--port") {
            auto port = parseInt(value, 0, 65535);
            if (!port.ok()) return fail(port.error);
            opts.port = port.value;
        } else if (name == "--password") {
            // Any 32-bit number; its low 16 bits are the unlock word.
            auto password = parseInt(value, -2147483648LL, 2147483647LL);
            if (!password.ok()) return fail(password.error);
            // The value goes through uint32 so that negative numbers keep their bit pattern. For
            // example, -1 becomes 0xFFFF and 70000 becomes 4464.
            opts.password = static_cast<std::uint16_t>(static_cast<std::uint32_t>(password.value) & 0xFFFFu);
        } else if (name == "--set") {
            auto set = parseSet(value);
            if (!set.ok()) return fail(set.error);
            opts.sets.push_back(set.value);
        } else if (name == "--exception") {
            // Exceptions may name the write table, whereas --short takes only read tables because
            // a short answer only makes sense for a read.
            auto ref = parseRef(value, true);
            if (!ref.ok()) return fail(ref.error);
            opts.exceptions.insert(ref.value);
        } else if (name == "--short") {
            auto ref = parseRef(value, false);
            if (!ref.ok()) return fail(ref.error);
            opts.shorts.insert(ref.value);
        } else if (name == "--delay-ms") {
            auto delay = parseInt(value, 0, maxDelayMs);
            if (!delay.ok()) return fail(delay.error);
            opts.delayMs = delay.value;
        } else if (name == "--delay-once") {
            auto once = parseDelayOnce(value);
            if (!once.ok()) return fail(once.error);
            // Naming the same TABLE:ADDR again replaces its delay with the last value given.
            opts.delayOnce[once.value.first] = once.value.second;
        } else if (name == "--split-ms") {
            auto split = parseInt(value, 0, maxDelayMs);
            if (!split.ok()) return fail(split.error);
            opts.splitMs = split.value;
        } else if (name == "--wrong-echo") {
            if (auto err = addWrongEcho(value, opts.wrongEchoes)) return fail(err);
        } else if (name == "--drop-after") {
            // The lower bound of 1 keeps the 0 default as the only way to mean never drop.
            auto drop = parseInt(value, 1, 1000000000);
            if (!drop.ok()) return fail(drop.error);
            opts.dropAfter = drop.value;
        }
    }
    return {opts, std::nullopt};
}

// The register numbers and exception codes here must match the server code: 185 is Mode (0xB9),
// 284 is RemoteControlMode (0x11C), and codes 1 to 4 are the ones sim_server.cpp sends.
std::string helpText() {
    return R"(Usage: battery-sim [options]

A Modbus TCP server that stands in for the battery system: battery, inverter,
two solar inputs and a grid connection, with values that move over the day.

Options:
  --listen ADDR          address to listen on (default 127.0.0.1)
  --port N               TCP port (default 5020; 0 picks a free port)
  --password N           unlock password (default 1234; its low 16 bits are
                         the word that must be written to holding register 0)
  --fixed                values never move; they start from the defaults or
                         the --set values
  --set TABLE:ADDR=WORD  serve this raw 16-bit word (decimal or 0x hex) at
                         ADDR of the holding or input table (repeatable);
                         the simulation never changes it, writes still do
  --exception holding:ADDR | input:ADDR | write:ADDR
                         reads touching ADDR (or Write Single Register to
                         ADDR) are answered with exception 4 (repeatable)
  --short holding:ADDR | input:ADDR
                         reads touching ADDR are answered with half the data
                         bytes they asked for (repeatable)
  --delay-ms N           wait N ms before every answer
  --delay-once holding:ADDR=MS | input:ADDR=MS | write:ADDR=MS
                         the first request touching ADDR (a read of that
                         table, or a Write Single Register to ADDR) since the
                         start is answered MS ms late; later ones at once
                         (repeatable)
  --split-ms N           every answer goes out in three pieces with N ms
                         between them: the 7-byte MBAP header, the function
                         code with the byte after it, then the rest
  --wrong-echo value:ADDR | address:ADDR
                         a Write Single Register to ADDR is acknowledged but
                         not taken: the echo carries the value with its high
                         byte flipped (value:) or names register ADDR+1
                         (address:); give both for both (repeatable)
  --drop-after N         each connection serves N requests; the next request
                         on it is not answered and the connection is closed
  --exit-on-eof          stop when standard input reaches end of file
  --help                 this text

Writes: holding register 0 takes the password (a wrong one is answered with
exception 3 and locks again); Mode (185) and RemoteControlMode (284) take
writes only while unlocked, else exception 3; other writes get exception 2.
Function codes other than 3, 4 and 6 get exception 1.

Waiting answers (--delay-ms, --delay-once, --split-ms) hold up only their own
connection: its next request is read once the answer is out, while other
clients are served meanwhile. A client that stops sending in the middle of a
frame holds the server 0.3 s, then its connection is closed.

Standard output: "battery-sim listening on ADDR:PORT" once, then one line per
request: "fc=3 addr=185 qty=1", "fc=4 addr=26 qty=2", "fc=6 addr=0 value=1234",
with " exception", " short", " dropped", " late" or " wrong echo" appended
where a fault applies, and "connection N opened" / "connection N closed"
lines. SIGINT and SIGTERM stop the server cleanly.
)";
}

}  // namespace duz::sim
