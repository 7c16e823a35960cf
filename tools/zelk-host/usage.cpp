/*
 * Finds mistakes on the command line and words them as one line, around a CLI11 parse. main calls
 * prepareCommandLine once the commands are registered, then mistakeBeforeParsing on the raw words,
 * then parses. A parse error goes to describeParseError, and a parse that succeeds to
 * mistakeAfterParsing. Unknown words wait in remaining() for these two, which hand unknown options
 * to unknownOption and, through it, to closestSpelling for a suggestion. These checks return their
 * text, while parseCount throws UsageError; main prints both through terminalSafe with
 * helpPointer's hint at the end.
 */
#include "usage.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>

#include "text/printable.h"
#include "options.h"

namespace zelk::tool {
namespace {

// A word from the command line as it may be shown on a terminal.
std::string quoted(const std::string& word) { return "'" + text::printable(word) + "'"; }

std::vector<std::string> commandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter that accepts everything matters: without one, get_subcommands gives only the
    // commands that were parsed.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(command->get_name());
    }
    return names;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

// The long options a command (or the tool itself) takes, with their dashes.
std::vector<std::string> optionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // Names are stored without dashes, so they are put back here to compare equal to a word as
        // typed. Short names are included, with one dash.
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

// The positionals of a command, as the help names them: INPUT OUTPUT.
std::vector<std::string> operandNames(const CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        if (!option->nonpositional()) {
            std::string name = option->get_name();
            // The parameter is unsigned char because toupper is undefined for a negative char.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            names.push_back(name);
        }
    }
    return names;
}

// The command named `name`, or nullptr.
const CLI::App* findCommand(const CLI::App& app, const std::string& name) {
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        // check_name matches as the CLI11 parser does, so this agrees with what a parse would
        // choose.
        if (command->check_name(name)) return command;
    }
    return nullptr;
}

const CLI::App* parsedCommand(const CLI::App& app) {
    // Before a parse no command counts as parsed, so the result is nullptr and callers must allow
    // for it.
    const std::vector<const CLI::App*> chosen = app.get_subcommands([](const CLI::App* c) { return c->parsed(); });
    return chosen.empty() ? nullptr : chosen.front();
}

// Edit distance with neighbours swapped counting as one edit.
std::size_t distance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // d[i][j] is the number of edits that turn the first i characters of a into the first j of b.
    // Row 0 and column 0 stand for an empty word, hence the extra one in each size.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters are swapped: "ab" to "ba" costs d[0][0] + 1 = 1, where two
            // replacements would cost 2. Both indices must be above 1, as the step looks two back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

std::string withoutDashes(const std::string& word) {
    // A word of dashes alone, or an empty one, gives an empty string, for which closestSpelling
    // suggests nothing.
    const std::size_t start = word.find_first_not_of('-');
    return start == std::string::npos ? std::string() : word.substr(start);
}

// "--bogus=3" names the option "--bogus".
std::string optionPart(const std::string& word) { return word.substr(0, word.find('=')); }

// An option that is not the command's: a spelling of one of its options,
// one of another command's (or the tool's own), or a file name that looks
// like an option.
std::string unknownOption(const CLI::App& app, const CLI::App* command, const std::string& word) {
    const std::string name = optionPart(word);
    std::string message = "unknown option " + quoted(name);
    std::error_code ec;
    // Tested before any spelling, and with the whole word rather than the part before '=', since a
    // file name may contain one. A command without operands takes no file names, so it skips this.
    if (command != nullptr && !operandNames(*command).empty() && std::filesystem::exists(word, ec)) {
        return message + " (for the file of that name write ./" + text::printable(word) +
               ", or put -- before the file names)";
    }
    // Without a command, the word is compared with the tool's own options.
    const std::string close = closestSpelling(name, optionNames(command != nullptr ? *command : app));
    if (!close.empty()) return message + " (did you mean '" + close + "'?)";
    // Another command's option, or the tool's own.
    if (command != nullptr) {
        const std::vector<std::string> own = optionNames(app);
        // --help is left out because the advice to write it before the command would not help
        // someone asking about this command.
        if (std::find(own.begin(), own.end(), name) != own.end() && name != "--help") {
            return message + " for " + command->get_name() + " (it is the tool's own: zelk-host " + name + ")";
        }
        for (const std::string& other : commandNames(app)) {
            const CLI::App* sibling = findCommand(app, other);
            const std::vector<std::string> theirs = optionNames(*sibling);
            // The first other command that has the option is the one named, even if several have
            // it.
            if (sibling != command && std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
                return message + " for " + command->get_name() + " (it is an option of " + other + ")";
            }
        }
    }
    return message;
}

// An argument beyond the command's operands.
std::string extraArgument(const CLI::App& command, const std::string& word) {
    const std::vector<std::string> operands = operandNames(command);
    std::string message = "unexpected argument " + quoted(word) + " (" + command.get_name();
    if (operands.empty()) {
        message += " takes options only)";
    } else {
        std::string list;
        for (const std::string& operand : operands) list += (list.empty() ? "" : " ") + operand;
        message += " takes " + list + " and options)";
    }
    // With "--param a=1 b=2" the option takes only a=1, and b=2 can be left over as an extra
    // argument. The hint is given only to commands that have --param.
    if (word.find('=') != std::string::npos && command.get_option_no_throw("--param") != nullptr) {
        message += "; each --param takes one NAME=VALUE: repeat --param for another";
    }
    return message;
}

// What an option's value is, for "needs ...".
std::string valueWords(const CLI::Option& option) {
    // The type name comes from the option's declaration: addModuleOption sets MODULE, for example.
    // A type not listed here is shown as it is, so INT gives "a value (INT)".
    const std::string type = option.get_type_name();
    if (type == "FILE") return "a file name";
    if (type == "MODULE") return "a module";
    if (type == "TEXT" || type.empty()) return "a value";
    return "a value (" + type + ")";
}

}  // namespace

void prepareCommandLine(CLI::App& app) {
    auto formatter = app.get_formatter();
    formatter->label("SUBCOMMAND", "COMMAND");
    formatter->label("SUBCOMMANDS", "COMMANDS");
    // With extras allowed, CLI11 keeps unknown words in remaining() instead of throwing its own
    // error for them. mistakeAfterParsing must therefore look at them, or a misspelt option would
    // be silently ignored.
    app.allow_extras();
    // Only commands registered by now are reached, so this has to run after the last register
    // call.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) {
        command->group("Commands");
        command->allow_extras();
        // An option or flag of one value given twice is refused, not the
        // last one taken (CLI11's way with flags): --param and --automate,
        // meant to repeat, take any number.
        for (CLI::Option* option : command->get_options()) {
            // Positionals keep their own policy, as do options that expect more than one item.
            // Flags expect 0 items and so are included, apart from the help flag.
            if (option->nonpositional() && option->get_items_expected_max() <= 1 &&
                option != command->get_help_ptr()) {
                option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            }
        }
    }
}

std::optional<std::string> mistakeBeforeParsing(const CLI::App& app, const std::vector<std::string>& args) {
    const std::vector<std::string> names = commandNames(app);
    if (args.empty()) return "no command (usage: zelk-host COMMAND [OPTIONS]...; commands: " + joined(names) + ")";
    const std::string& first = args.front();
    // A first word with a dash is not judged here: it may be one of the tool's own flags, which
    // the loop below checks.
    if (!first.starts_with("-") && findCommand(app, first) == nullptr) {
        std::vector<std::string> candidates = names;
        // The tool's flags join the candidates because closestSpelling ignores dashes, so "hlep"
        // is answered with '--help'.
        candidates.insert(candidates.end(), {"--help", "--version"});
        const std::string close = closestSpelling(first, candidates);
        return "unknown command " + quoted(first) +
               (close.empty() ? " (commands: " + joined(names) + ")" : " (did you mean '" + close + "'?)");
    }
    // The tool's own flags come before the command word, the command's after it.
    const CLI::App* scope = &app;
    // Keyed by option, not by spelling, so that -h and --help count as the same flag given twice.
    std::map<const CLI::Option*, int> given;
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (scope == &app && !arg.starts_with("-")) {
            // The first word without a dash is taken as the command, and from here on flags are
            // looked up among that command's options. If it is no command, the checking stops and
            // the parse is left to deal with it.
            scope = findCommand(app, arg);
            given.clear();
            if (scope == nullptr) break;
            continue;
        }
        // A flag is given or not: "--quiet=no", "-h=1" or "--version=" is
        // a mistake (CLI11 would take "--quiet=no" as false), and so is a
        // flag given twice.
        const std::string name = optionPart(arg);
        // A lone "-" is an operand, not an option. get_option_no_throw gives nullptr for an
        // unknown name, which is reported after the parse instead.
        const CLI::Option* flag = arg.starts_with("-") && arg != "-" ? scope->get_option_no_throw(name) : nullptr;
        if (flag != nullptr && flag->nonpositional() && flag->get_items_expected_max() == 0) {
            // For "--quiet=no" the name has 7 characters and the word 10, so the message quotes
            // the remaining '=no'.
            if (name.size() < arg.size()) {
                return text::printable(name) + " takes no value, not " + quoted(arg.substr(name.size()));
            }
            if (++given[flag] > 1) return text::printable(name) + " is given more than once";
            continue;
        }
        // The '=' must be the only one: "--module=" has a name of 8 characters in a word of 9 and
        // is refused, while "--param=gain=" has a name of 7 in a word of 13 and passes. A bare
        // "--=" is too short to name an option.
        if (arg.starts_with("--") && arg.size() > 3 && arg.back() == '=' && name.size() == arg.size() - 1) {
            return text::printable(name) + " needs a value, and none follows the '='";
        }
    }
    return std::nullopt;
}

std::optional<std::string> mistakeAfterParsing(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* command = parsedCommand(app);
    // After "--" every word is an operand, whatever it looks like; those
    // a command without operands cannot take are left to the tool itself.
    bool operands = false;
    if (command != nullptr) {
        // The search for "--" starts at the command's name, so one written before the command does
        // not count here; the loop below meets that one itself.
        const auto named = std::find(args.begin(), args.end(), command->get_name());
        operands = named != args.end() && std::find(named, args.end(), "--") != args.end();
    }
    for (const std::string& word : app.remaining()) {
        if (word == "--" && !operands) {
            operands = true;
            continue;
        }
        // These words came after the command's "--", so a leading dash does not make them options.
        if (operands && command != nullptr) return extraArgument(*command, word);
        if (!operands && word.starts_with("-") && word != "-") {
            if (command != nullptr) {
                // The command does have this option, but it was written too early, as in
                // "zelk-host --module FILE COMMAND". Saying where it belongs helps more than
                // calling it unknown.
                const std::vector<std::string> theirs = optionNames(*command);
                if (std::find(theirs.begin(), theirs.end(), optionPart(word)) != theirs.end()) {
                    return "option " + quoted(optionPart(word)) + " comes before the command; write it after "
                           "(zelk-host " + command->get_name() + " " + text::printable(optionPart(word)) + " ...)";
                }
            }
            return unknownOption(app, nullptr, word);
        }
        return "unexpected argument " + quoted(word) + " before the command";
    }
    if (command == nullptr) {
        return "no command (usage: zelk-host COMMAND [OPTIONS]...; commands: " + joined(commandNames(app)) + ")";
    }
    // The command's own leftovers are read afresh, with a "--" among them counted from the start.
    operands = false;
    for (const std::string& word : command->remaining()) {
        if (word == "--" && !operands) {
            operands = true;
            continue;
        }
        if (!operands && word.starts_with("-") && word != "-") return unknownOption(app, command, word);
        // The loop returns at the first word that is not the "--" marker, so one mistake is
        // reported at a time.
        return extraArgument(*command, word);
    }
    for (const CLI::Option* option : command->get_options()) {
        // Flags have a type size of 0 and hold no value of the user's. For the rest, an empty
        // value can still arrive as a separate word, as in --module "", which mistakeBeforeParsing
        // does not look for.
        if (!option->nonpositional() || option->get_type_size_max() == 0) continue;
        for (const std::string& value : option->results()) {
            if (value.empty()) return option->get_name() + " needs " + valueWords(*option) + ", not an empty one";
        }
    }
    return std::nullopt;
}

std::string describeParseError(const CLI::App& app, const CLI::ParseError& error) {
    const CLI::App* command = parsedCommand(app);
    // What was not understood comes first: it often explains the rest (an
    // option misspelt before the output, so the output seems missing).
    for (const std::string& word : command != nullptr ? command->remaining() : app.remaining()) {
        // Words after "--" are operands, so a leading dash there is no misspelt option.
        if (word == "--") break;
        if (word.starts_with("-") && word != "-") return unknownOption(app, command, word);
    }
    if (command != nullptr) {
        for (const CLI::Option* option : command->get_options()) {
            // This rewords the error raised by the Throw policy that prepareCommandLine sets.
            // Options that may repeat have a larger maximum and are passed over.
            if (option->nonpositional() && option->count() > 1 && option->get_items_expected_max() <= 1) {
                return option->get_name() + " is given more than once";
            }
        }
        // The message lists the missing operands and then all that the command takes, in order. If
        // what is missing is an option rather than an operand, the list stays empty and the code
        // below goes on.
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
            std::vector<std::string> missing;
            std::vector<std::string> all;
            for (const CLI::Option* option : command->get_options()) {
                if (option->nonpositional()) continue;
                std::string name = option->get_name();
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                all.push_back(name);
                if (option->get_required() && option->count() == 0) missing.push_back(name);
            }
            if (!missing.empty()) {
                std::string list;
                for (const std::string& name : all) list += (list.empty() ? "" : " ") + name;
                return "missing " + joined(missing) + " (" + command->get_name() + " takes " + list + ")";
            }
        }
        // "--param: 1 required TEXT missing": an option at the end, without its value.
        const std::string what = error.what();
        // The text before the colon is tried as an option name. If it is none, the lookup gives
        // nullptr and CLI11's own message is used at the end.
        const std::size_t colon = what.find(':');
        if (colon != std::string::npos) {
            const CLI::Option* option = command->get_option_no_throw(what.substr(0, colon));
            if (option != nullptr && option->count() == 0 && what.find("missing") != std::string::npos) {
                return option->get_name() + " needs " + valueWords(*option) + " after it";
            }
        }
    }
    return text::printable(error.what());
}

std::string chosenCommand(const CLI::App& app, const std::vector<std::string>& args) {
    // After a parse the answer comes from CLI11. A mistake found before it has only the raw words,
    // so the first one is used if it names a command; otherwise the empty result makes helpPointer
    // name the tool's own help.
    if (const CLI::App* command = parsedCommand(app)) return command->get_name();
    if (!args.empty() && findCommand(app, args.front()) != nullptr) return args.front();
    return "";
}

std::string terminalSafe(const std::string& message) {
    std::string safe;
    char escaped[16];
    for (std::size_t i = 0; i < message.size(); ++i) {
        // Read as unsigned, since a plain char may be negative and UTF-8 bytes would then pass the
        // test for control characters below 0x20.
        const auto byte = static_cast<unsigned char>(message[i]);
        const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
        // Newlines and tabs are escaped too, which keeps a message on one line: an escape
        // character, byte 0x1b, becomes the four characters \x1b.
        if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            safe += escaped;
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // A C1 control character (U+0080 to U+009F), such as CSI.
            std::snprintf(escaped, sizeof escaped, "\\xc2\\x%02x", next);
            safe += escaped;
            // The second byte was written with the first, so it is stepped over.
            ++i;
        } else {
            safe += message[i];
        }
    }
    return safe;
}

std::string helpPointer(const std::string& command) {
    // With no command this reads: try 'zelk-host --help'.
    return "try 'zelk-host " + (command.empty() ? "" : command + " ") + "--help'";
}

std::string closestSpelling(const std::string& word, const std::vector<std::string>& candidates) {
    // Dashes are dropped on both sides, so "-output" and "output" are equally near to "--output".
    const std::string bare = withoutDashes(word);
    if (bare.empty()) return "";
    std::string best;
    std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
    // Set when two different candidates are equally near. Neither is then suggested, as the choice
    // would depend on their order; the same name listed twice is not a tie.
    bool tied = false;
    std::vector<std::string> starting;
    for (const std::string& candidate : candidates) {
        const std::string plain = withoutDashes(candidate);
        // At least 3 characters are needed, so that a short word does not match by chance.
        if (bare.size() >= 3 && plain.starts_with(bare)) starting.push_back(candidate);
        const std::size_t d = distance(bare, plain);
        if (d < bestDistance) {
            best = candidate;
            bestDistance = d;
            tied = false;
        } else if (d == bestDistance && candidate != best) {
            tied = true;
        }
    }
    // A single candidate that begins with the word wins whatever its distance: "--mod" gives
    // "--module", though three letters are missing.
    if (starting.size() == 1) return starting.front();
    // "-q" for "--quiet": the one long option with that first letter.
    if (bare.size() == 1 && word.size() == 2 && word[0] == '-') {
        std::vector<std::string> initial;
        for (const std::string& candidate : candidates) {
            if (candidate.starts_with("--") && candidate[2] == bare[0]) initial.push_back(candidate);
        }
        // Two long options with the same first letter leave no clear answer, so none is given.
        return initial.size() == 1 ? initial.front() : "";
    }
    if (bare.size() < 2) return "";
    // Short words get one edit and longer ones two, since two edits could turn a word of 4 letters
    // into quite another. "--modlue" is one swap away from "--module" and is accepted.
    const std::size_t allowed = bare.size() <= 4 ? 1 : 2;
    return bestDistance <= allowed && !tied ? best : "";
}

std::uint64_t parseCount(const std::string& text, const std::string& what, std::uint64_t least,
                         std::uint64_t most) {
    const std::string range = what + " takes a whole number from " + std::to_string(least) + " to " +
                              std::to_string(most);
    std::uint64_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    int base = 10;
    // The prefix is skipped by hand because from_chars does not accept it, even in base 16. A bare
    // "0x" is not longer than 2, so it is read as decimal, stops at the x and is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        first += 2;
    }
    // from_chars takes no leading space or plus sign, and no minus for an unsigned type. It stops
    // at the first character that does not fit, so "12k" leaves end before last and is refused.
    const auto [end, ec] = std::from_chars(first, last, value, base);
    if (text.empty() || ec == std::errc::invalid_argument || end != last) {
        throw UsageError(range + ", not " + quoted(text));
    }
    // A number too large for 64 bits gets the same message as one outside least to most, both of
    // which are allowed values themselves. By now the text is known to be digits with perhaps a 0x
    // prefix, so it is shown without quotes.
    if (ec == std::errc::result_out_of_range || value < least || value > most) {
        throw UsageError(range + ", not " + text);
    }
    return value;
}

}  // namespace zelk::tool
