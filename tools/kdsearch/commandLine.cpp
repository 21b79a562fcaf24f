// Each option is looked up in one table that says which subcommands take it
// and whether it has a value, so the help text, the checks and the parser
// cannot drift apart on which options exist.
#include "commandLine.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "cliError.hpp"
#include "shownText.hpp"

namespace kdsearch {

namespace {

// Shown by helpText for an empty command and for a name it does not know.
constexpr const char* kToolHelp =
    "Usage: kdsearch COMMAND [OPTIONS] ...\n"
    "Exact nearest-neighbour search on points in files, with a kd-tree.\n"
    "\n"
    "Commands:\n"
    "  knn -k K TRAIN QUERY      the K nearest training points of each query\n"
    "  knn -k K --ties TRAIN QUERY\n"
    "                            the same, plus every point as far as the K-th\n"
    "  radius -r R TRAIN QUERY   every training point within distance R\n"
    "  demo                      search a generated data set and check the results\n"
    "\n"
    "Options:\n"
    "  -h, --help                show this help (or a command's: kdsearch knn --help)\n"
    "  --version                 show the version\n"
    "\n"
    "TRAIN and QUERY are CSV files (one point per row) or .npy files (2-D,\n"
    "float64 or float32); - is standard input. Exit status: 0 on success, 1 on\n"
    "an error, 2 on a bad command line, 128 + N when ended by signal N.\n";

// Appended directly to the knn and radius help, whose last lines are option entries, so the two
// parts read as one list. It must therefore begin with an option entry and not with a heading.
constexpr const char* kCommonOptions =
    "  -p P                Minkowski exponent: a positive number, or inf or -inf for\n"
    "                      the largest coordinate difference (default 2)\n"
    "  --single            single precision end to end\n"
    "  --bucket-size N     at most N points per leaf of the tree (default 50)\n"
    "  --out FILE          write to FILE (.npy for fixed-K results, CSV otherwise);\n"
    "                      default or -: standard output (CSV). A regular file is\n"
    "                      replaced whole or not at all, keeping its permissions;\n"
    "                      a device, FIFO or terminal is written in place\n"
    "  --threads N         build and search with N threads (default: the CPUs it\n"
    "                      may run on)\n"
    "  --progress, --no-progress\n"
    "                      show a progress bar on standard error (default: when\n"
    "                      standard error is a terminal and CI is not set)\n"
    "  --svg FILE          for 2-D points: draw the points, the tree's leaf cells,\n"
    "                      the first 300 queries and their neighbours\n"
    "  --module FILE       the search module to load (default: $KDSEARCH_MODULE,\n"
    "                      then the module installed or built with this tool)\n"
    "  -h, --help          show this help\n"
    "\n"
    "Output CSV: one row per query, \"n,i_1,...,i_n,d_1,...,d_n\": the number of\n"
    "neighbours, their 1-based point numbers in TRAIN, their distances; nearest\n"
    "first, equal distances by point number. Output .npy: one record per query\n"
    "with fields 'index' (int64, K, also 1-based) and 'distance' (float64 or\n"
    "float32, K).\n";

constexpr const char* kKnnHelp =
    "Usage: kdsearch knn -k K [--ties] [OPTIONS] TRAIN QUERY\n"
    "The K nearest points of TRAIN to each point of QUERY.\n"
    "\n"
    "  -k K                the number of neighbours, 1 to the number of points\n"
    "  --ties              also every further point as far as the K-th\n";

constexpr const char* kRadiusHelp =
    "Usage: kdsearch radius -r R [OPTIONS] TRAIN QUERY\n"
    "Every point of TRAIN within distance R of each point of QUERY.\n"
    "\n"
    "  -r R                the radius, a number >= 0\n";

// The demo takes only some of the common options, so its help lists them itself and is not joined
// with kCommonOptions.
constexpr const char* kDemoHelp =
    "Usage: kdsearch demo [OPTIONS]\n"
    "Generates a fixed, seeded data set (200000 points in 3-D, 10000 queries),\n"
    "runs knn, knn --ties and radius in double and single precision, checks a\n"
    "sample of queries against a brute-force scan and prints what it found.\n"
    "Exits 0 only when every check matched.\n"
    "\n"
    "  --single            single precision only\n"
    "  --threads N         build and search with N threads (default: the CPUs it\n"
    "                      may run on)\n"
    "  --progress, --no-progress\n"
    "                      show a progress bar on standard error\n"
    "  --module FILE       the search module to load\n"
    "  -h, --help          show this help\n";

// Each value is one bit, so a rule can name several groups and a command can accept several. knn
// accepts kSearch | kKnnOnly = 5, radius kSearch | kRadiusOnly = 9 and demo kDemo = 2; an option
// is allowed when its takes shares a bit with that mask.
enum Takes : unsigned { kSearch = 1, kDemo = 2, kKnnOnly = 4, kRadiusOnly = 8 };

struct OptionRule {
    const char* shortName;  // may be null
    const char* longName;
    bool hasValue;
    unsigned takes;
};

// The table settles only whether an option is accepted and whether it has a value. What it does is
// decided in applyOption, which ignores a name it has no branch for, so a new row needs a new
// branch there too.
constexpr OptionRule kOptions[] = {
    {"-k", nullptr, true, kKnnOnly},       {nullptr, "--ties", false, kKnnOnly},
    {"-r", nullptr, true, kRadiusOnly},    {"-p", nullptr, true, kSearch},
    {nullptr, "--single", false, kSearch | kDemo},
    {nullptr, "--bucket-size", true, kSearch},
    {nullptr, "--out", true, kSearch},     {nullptr, "--threads", true, kSearch | kDemo},
    {nullptr, "--progress", false, kSearch | kDemo},
    {nullptr, "--no-progress", false, kSearch | kDemo},
    {nullptr, "--svg", true, kSearch},     {nullptr, "--module", true, kSearch | kDemo},
};

// Help and Version give an empty string, as they have no options of their own.
std::string commandName(Command c) {
    switch (c) {
        case Command::Knn: return "knn";
        case Command::Radius: return "radius";
        case Command::Demo: return "demo";
        default: return "";
    }
}

// Ends parsing with a usage error, so callers need no return after it. With the command "knn" the
// hint reads 'kdsearch knn --help', with an empty one 'kdsearch --help'.
[[noreturn]] void bad(const std::string& message, const std::string& command) {
    throw usageError(message + " (see 'kdsearch " + (command.empty() ? "" : command + " ") + "--help')");
}

// Accepts decimal digits only, with no sign or space, and the whole text must be used up: "10x"
// fails at the x and a number beyond 64 bits fails on range. out may already be changed when the
// result is false, as it is for "10x".
bool parseWhole(const std::string& text, uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// from_chars accepts no leading plus, so one is removed first, from a copy of the text. It does
// accept "inf" and "nan", so callers must rule out those they do not want.
bool parseReal(std::string text, double& out) {
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Converts and checks one value, then stores it. The caller has already matched the name against
// kOptions and found the value. When an option is repeated, the last one stands.
void applyOption(Options& o, const std::string& name, const std::string& value, const std::string& cmd) {
    if (name == "-k") {
        // Only the lower bound is checked; the number of training points is not known while the
        // command line is being read.
        if (!parseWhole(value, o.k) || o.k == 0)
            bad("-k: " + shown(value) + " is not a positive whole number", cmd);
    } else if (name == "--ties") {
        o.ties = true;
    } else if (name == "-r") {
        // NaN needs its own test because NaN < 0 is false. An infinite radius passes.
        if (!parseReal(value, o.radius) || std::isnan(o.radius) || o.radius < 0)
            bad("-r: " + shown(value) + " is not a number >= 0", cmd);
    } else if (name == "-p") {
        if (!parseExponent(value, o.p)) bad("-p: " + shown(value) + " is not a positive number, inf or -inf", cmd);
    } else if (name == "--single") {
        o.single = true;
    } else if (name == "--bucket-size") {
        uint64_t n = 0;
        // The bound is checked on the 64-bit number before narrowing; otherwise 4294967297 would
        // turn into 1.
        if (!parseWhole(value, n) || n == 0 || n > UINT32_MAX)
            bad("--bucket-size: " + shown(value) + " is not a positive whole number", cmd);
        o.bucketSize = static_cast<uint32_t>(n);
    } else if (name == "--out") {
        o.out = value;
    } else if (name == "--threads") {
        uint64_t n = 0;
        if (!parseWhole(value, n) || n == 0 || n > 4096)
            bad("--threads: " + shown(value) + " is not a whole number from 1 to 4096", cmd);
        o.threads = static_cast<unsigned>(n);
    } else if (name == "--progress") {
        // This and --no-progress set the same field, so the later of the two on the command line
        // wins.
        o.progress = true;
    } else if (name == "--no-progress") {
        o.progress = false;
    } else if (name == "--svg") {
        o.svg = value;
    } else if (name == "--module") {
        o.module = value;
    }
}

}  // namespace

// Infinity is taken only in the spellings listed here. Any other text must parse to a finite
// number above 0, so "nan", "0", "-2" and "infinity" are refused. p may have been overwritten even
// when the result is false.
bool parseExponent(const std::string& text, double& p) {
    if (text == "inf" || text == "+inf" || text == "Inf" || text == "+Inf") {
        p = std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == "-inf" || text == "-Inf") {
        p = -std::numeric_limits<double>::infinity();
        return true;
    }
    return parseReal(text, p) && std::isfinite(p) && p > 0;
}

std::string helpText(const std::string& command) {
    if (command == "knn") return std::string(kKnnHelp) + kCommonOptions;
    if (command == "radius") return std::string(kRadiusHelp) + kCommonOptions;
    if (command == "demo") return kDemoHelp;
    return kToolHelp;
}

// The first argument picks the command; the rest are read left to right, each as an option or an
// operand, and what the command requires is checked only at the end. Help and version return
// early, before those checks, so the other fields may be unset or incomplete. Every error leaves
// through bad() as a usage error.
Options parseCommandLine(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) bad("no command given", "");
    const std::string& first = args[0];
    // The word form takes a command after it: "help knn" shows the same text as "knn --help".
    // Further arguments are ignored.
    if (first == "-h" || first == "--help" || first == "help") {
        o.command = Command::Help;
        if (first == "help" && args.size() > 1) o.helpFor = args[1];
        return o;
    }
    if (first == "--version") {
        o.command = Command::Version;
        return o;
    }
    if (first == "knn") o.command = Command::Knn;
    else if (first == "radius") o.command = Command::Radius;
    else if (first == "demo") o.command = Command::Demo;
    else if (!first.empty() && first[0] == '-') bad("unknown option " + shown(first), "");
    else bad("unknown command " + shown(first), "");
    const std::string cmd = commandName(o.command);
    // The set of option groups this command accepts, tested against each rule's takes below.
    const unsigned mask = o.command == Command::Demo ? kDemo
                          : o.command == Command::Knn ? (kSearch | kKnnOnly) : (kSearch | kRadiusOnly);

    std::vector<std::string> operands;
    bool sawK = false, sawR = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Everything after "--" is an operand, so a file whose name begins with a dash can still
        // be given.
        if (a == "--") {
            operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // Help wins over a missing -k or missing files, but not over a mistake further left, which
        // has already been thrown.
        if (a == "-h" || a == "--help") {
            o.command = Command::Help;
            o.helpFor = cmd;
            return o;
        }
        // A lone "-" is an operand because it stands for standard input. A dash followed by a
        // digit is one too, so "-5" is read as a file name and not as an option.
        if (a.size() < 2 || a[0] != '-' || (a[1] >= '0' && a[1] <= '9')) {
            operands.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool attached = false;
        // A long option carries its value after "=", a short one directly after its letter:
        // "--out=a.csv" splits into "--out" and "a.csv", "-k5" into "-k" and "5". Without an
        // attached part the value is looked for in the next argument.
        if (a.compare(0, 2, "--") == 0) {
            const size_t eq = a.find('=');
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
                attached = true;
            }
        } else if (a.size() > 2) {
            name = a.substr(0, 2);
            value = a.substr(2);
            attached = true;
        }
        const OptionRule* rule = nullptr;
        for (const OptionRule& s : kOptions) {
            if ((s.shortName != nullptr && name == s.shortName) || (s.longName != nullptr && name == s.longName))
                rule = &s;
        }
        // An option that exists but belongs to another command gets the same message as one that
        // does not exist, for example --ties given to radius.
        if (rule == nullptr || (rule->takes & mask) == 0) bad("unknown option " + shown(name) + " for " + cmd, cmd);
        // The next argument is taken as it stands, even when it begins with a dash, which is what
        // lets "-p -inf" work. An attached but empty value, as in "--out=", counts as given and
        // does not use up the next argument.
        if (rule->hasValue && !attached) {
            if (i + 1 >= args.size()) bad("option " + shown(name) + " needs a value", cmd);
            value = args[++i];
        } else if (!rule->hasValue && attached) {
            // Refuses forms such as "--ties=yes" rather than dropping the value unnoticed.
            bad("option " + shown(name) + " takes no value", cmd);
        }
        // Whether -k and -r were given is tracked apart from their values, so the checks after the
        // loop do not depend on the defaults in Options.
        sawK = sawK || name == "-k";
        sawR = sawR || name == "-r";
        applyOption(o, name, value, cmd);
    }

    // The demo makes its own data, so it returns before the checks for -k, -r and the two files.
    if (o.command == Command::Demo) {
        if (!operands.empty()) bad("demo takes no files", cmd);
        return o;
    }
    if (o.command == Command::Knn && !sawK) bad("knn needs -k K", cmd);
    if (o.command == Command::Radius && !sawR) bad("radius needs -r R", cmd);
    if (operands.size() != 2)
        bad(cmd + " needs two files, TRAIN and QUERY (" + std::to_string(operands.size()) + " given)", cmd);
    // Order alone tells the two files apart: training points first, then queries. Options may
    // stand before, between or after them.
    o.train = operands[0];
    o.query = operands[1];
    return o;
}

}  // namespace kdsearch
