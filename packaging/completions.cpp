// Writes vxt7-flash's shell completions (bash, zsh or fish) to standard output, from the same
// option tables the program parses with, so a new option cannot be missed by them.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/doctor_options.h"
#include "cli/options.h"
#include "cli/query_options.h"

namespace {

// The kind of argument an option takes; each shell's writer turns it into that shell's own
// completion action. Word takes a value with nothing to suggest, Dash suggests only '-'.
enum class Value { None, Word, Port, File, Dash, Choice };

struct Flag {
    std::vector<std::string> names;  // "-p", "--port"
    Value value = Value::None;
    std::vector<std::string> choices;  // for Choice: the values it takes
    std::string description;
};

struct Command {
    std::string name;  // "" for the update itself, else the subcommand
    std::vector<Flag> flags;
    bool firmware = false;  // takes a FIRMWARE file
};

// What an option's value is, by its name: ports for --port, files for the paths read or
// written, the values of the options that take only a few. Only the update's --json writes
// a file; the subcommands' take '-'.
Value value_of(const CLI::Option* option, const std::string& command, std::vector<std::string>* choices) {
    // A plain switch takes no value whatever its name, so this test comes before the tests by
    // name.
    if (option->get_items_expected_max() == 0) {
        return Value::None;
    }
    // The first long name alone decides. An option with only short names gets an empty name here
    // and ends as Word.
    const std::vector<std::string>& names = option->get_lnames();
    std::string name = names.empty() ? "" : names.front();
    if (name == "port") {
        return Value::Port;
    }
    if (name == "json") {
        return command.empty() ? Value::File : Value::Dash;
    }
    if (name == "log" || name == "db" || name == "firmware" || name == "config") {
        return Value::File;
    }
    // The list belongs to this command alone: the same option name in another command falls
    // through to Word, as does --by outside stats.
    if (name == "format" && command.empty()) {
        *choices = format_names();
        return Value::Choice;
    }
    if (name == "by" && command == "stats") {
        *choices = stats_group_names();
        return Value::Choice;
    }
    return Value::Word;
}

// Turns one CLI11 table into a Command, where an empty name means the update itself. Names and
// descriptions are copied, so the result does not depend on the app staying alive.
Command read_table(const CLI::App& app, const std::string& name) {
    Command command;
    command.name = name;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional()) {
            command.firmware = name.empty();
            continue;
        }
        Flag flag;
        for (const std::string& name : option->get_snames()) {
            flag.names.push_back("-" + name);
        }
        for (const std::string& name : option->get_lnames()) {
            flag.names.push_back("--" + name);
        }
        // Here name is the command's again; the name of the two loops above, which hid it, is out
        // of scope.
        flag.value = value_of(option, name, &flag.choices);
        // The first clause is enough for a completion menu.
        flag.description = option->get_description();
        // "serial port (repeatable)" is cut to "serial port " and the loop below drops the last
        // space. With cut > 0, a description that opens with one of these characters is kept whole
        // rather than emptied.
        std::size_t cut = flag.description.find_first_of(":;(");
        if (cut != std::string::npos && cut > 0) {
            flag.description.erase(cut);
        }
        while (!flag.description.empty() && flag.description.back() == ' ') {
            flag.description.pop_back();
        }
        command.flags.push_back(flag);
    }
    return command;
}

// Inside a single-quoted shell word.
std::string quoted(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: it's becomes it'\''s. The caller writes the outer quotes.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

// Every spelling is listed, as in "-p --port", because the bash script looks up whichever one was
// typed.
std::string names_with(const Command& command, Value value) {
    std::string out;
    for (const Flag& flag : command.flags) {
        for (const std::string& name : flag.names) {
            if (flag.value == value) {
                out += (out.empty() ? "" : " ") + name;
            }
        }
    }
    return out;
}

std::string all_names(const Command& command) {
    std::string out;
    for (const Flag& flag : command.flags) {
        for (const std::string& name : flag.names) {
            out += (out.empty() ? "" : " ") + name;
        }
    }
    return out;
}

// Written unquoted into the bash and fish scripts, so the shell expands the patterns when a
// completion is asked for. write_zsh spells out the same patterns with its own qualifier, so a
// change here is needed there too.
constexpr char kPortGlobs[] = "/dev/serial/by-id/* /dev/ttyACM* /dev/ttyUSB*";

// The subcommands, each only as the first argument, with what the menus say of them.
struct Subcommand {
    const char* name;
    const char* description;
};
// The names must match those main gives to read_table, or a subcommand's options are never
// reached. The descriptions must hold no quotes, as write_zsh puts them into its quoted menu
// unescaped.
constexpr Subcommand kSubcommands[] = {
    {"doctor", "check what keeps a port from being used"},
    {"history", "the records of a database"},
    {"stats", "figures from a database"},
    {"serve", "the web dashboard of a database"},
};

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

// With "|" the result is a case pattern, doctor|history|stats|serve; with a space it is a word
// list.
std::string subcommand_names(const char* separator) {
    std::string out;
    for (const Subcommand& sub : kSubcommands) {
        out += (out.empty() ? "" : separator) + std::string(sub.name);
    }
    return out;
}

// Prints the assignments for one branch of the script's case on $command. Every option name goes
// into options; those that take a value are also sorted by kind, and the script later searches
// these lists for the word before the cursor.
void bash_case(const char* indent, const Command& command) {
    std::printf("%soptions='%s'\n", indent, all_names(command).c_str());
    std::printf("%sports='%s'\n", indent, names_with(command, Value::Port).c_str());
    std::printf("%sfiles='%s'\n", indent, names_with(command, Value::File).c_str());
    std::printf("%sdashes='%s'\n", indent, names_with(command, Value::Dash).c_str());
    std::printf("%swords='%s'\n", indent, names_with(command, Value::Word).c_str());
    std::string choices;
    for (const Flag& flag : command.flags) {
        if (flag.value == Value::Choice) {
            std::string names;
            for (const std::string& name : flag.names) {
                names += (names.empty() ? "" : "|") + name;
            }
            // Each such option adds one branch to an inner case on $prev, so choices stays empty
            // unless the word before the cursor is one of its spellings.
            choices += " " + names + ") choices='" + quoted(joined(flag.choices)) + "';;";
        }
    }
    if (!choices.empty()) {
        std::printf("%scase $prev in%s esac\n", indent, choices.c_str());
    }
}

void write_bash(const std::vector<Command>& commands) {
    std::printf("# bash completion for vxt7-flash (generated from its option tables)\n");
    // Bash leaves a pattern that matches nothing as it stands, so the -e test is what keeps a
    // literal /dev/ttyACM* out of the list.
    std::printf("_vxt7_flash_ports() {\n    local port\n    for port in %s; do\n"
                "        [[ -e $port ]] && printf '%%s\\n' \"$port\"\n    done\n}\n\n",
                kPortGlobs);
    std::printf("_vxt7_flash() {\n");
    // Three forms lead to the same cur and prev. Split at '=', --port = /dev takes prev from two
    // words back. Kept whole, --port=/dev gives prev=--port, cur=/dev and prefix=--port=, which is
    // put back before each suggestion because the reply replaces the whole word. These strings are
    // printf formats, so each % meant for the script is doubled.
    std::printf("    local cur=${COMP_WORDS[COMP_CWORD]} prev= prefix=\n");
    std::printf("    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n");
    // --port=VALUE: bash splits the word at '=' (COMP_WORDBREAKS has it by default), or keeps it whole.
    std::printf("    if [[ $cur == = ]]; then\n        cur=\n"
                "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
                "    elif [[ $cur == --*=* ]]; then\n        prev=${cur%%%%=*} prefix=${cur%%%%=*}= cur=${cur#*=}\n"
                "    fi\n");
    std::printf("    local command= options ports files dashes words choices=\n");
    // A first argument still being typed is not yet taken as a subcommand; until the cursor is
    // past it, the update's lists apply.
    std::printf("    (( COMP_CWORD > 1 )) && case ${COMP_WORDS[1]} in %s) command=${COMP_WORDS[1]};; esac\n",
                subcommand_names("|").c_str());
    std::printf("    case $command in\n");
    for (const Command& command : commands) {
        std::printf("    %s)\n", command.name.empty() ? "*" : command.name.c_str());
        bash_case("        ", command);
        std::printf("        ;;\n");
    }
    std::printf("    esac\n");
    std::printf("    COMPREPLY=()\n");
    // The order matters: the tests on $prev come before the one for a leading '-', so an option's
    // value is never completed as another option. The spaces around each list and around $prev
    // make only whole names match. Word options suggest nothing, and subcommands are offered only
    // as the first argument.
    std::printf("    if [[ -n $choices ]]; then\n"
                "        COMPREPLY=( $(compgen -P \"$prefix\" -W \"$choices\" -- \"$cur\") )\n"
                "    elif [[ -n $prev && \" $ports \" == *\" $prev \"* ]]; then\n"
                "        COMPREPLY=( $(compgen -P \"$prefix\" -W \"$(_vxt7_flash_ports)\" -- \"$cur\") )\n"
                "    elif [[ -n $prev && \" $files \" == *\" $prev \"* ]]; then\n"
                "        compopt -o filenames 2>/dev/null\n"
                "        COMPREPLY=( $(compgen -P \"$prefix\" -f -- \"$cur\") )\n"
                "    elif [[ -n $prev && \" $dashes \" == *\" $prev \"* ]]; then\n"
                "        COMPREPLY=( \"$prefix-\" )\n"
                "    elif [[ -n $prev && \" $words \" == *\" $prev \"* ]]; then\n"
                "        :\n"
                "    elif [[ $cur == -* ]]; then\n"
                "        COMPREPLY=( $(compgen -W \"$options\" -- \"$cur\") )\n"
                "    elif [[ -z $command ]]; then\n"
                "        compopt -o filenames 2>/dev/null\n"
                "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
                "        (( COMP_CWORD == 1 )) && COMPREPLY+=( $(compgen -W '%s' -- \"$cur\") )\n"
                "    fi\n",
                subcommand_names(" ").c_str());
    std::printf("}\n\ncomplete -F _vxt7_flash vxt7-flash\n");
}

// One _arguments entry a name: '(-p --port)--port=[description]:PATH:action'. A long option
// with a value is written NAME= so that --port=VALUE completes as --port VALUE does.
std::string zsh_spec(const Flag& flag) {
    // A bare ']' would end the description in an _arguments entry, so brackets get a backslash.
    std::string description;
    for (char c : flag.description) {
        description += (c == '[' || c == ']') ? std::string("\\") + c : std::string(1, c);
    }
    std::string action;
    switch (flag.value) {
    case Value::None: break;
    // The blank action tells _arguments that a value is required but that there is nothing to
    // offer for it.
    case Value::Word: action = ": : "; break;
    case Value::Port: action = ":port:_vxt7_flash_ports"; break;
    case Value::File: action = ":file:_files"; break;
    case Value::Dash: action = ":standard output:(-)"; break;
    case Value::Choice: action = ":value:(" + joined(flag.choices) + ")"; break;
    }
    // A port option may be given again, so its entries start with '*'. Any other option lists all
    // its spellings as exclusions, and using one stops the rest from being offered.
    bool repeats = flag.value == Value::Port;
    std::string names;
    for (const std::string& name : flag.names) {
        names += (names.empty() ? "" : " ") + name;
    }
    std::string entries;
    for (const std::string& name : flag.names) {
        std::string exclusion = repeats ? "*" : "(" + names + ")";
        // For "-p" and "--port" with a port value, the entries begin *-p[ and *--port=[; a name of
        // two characters is a short one and gets no '='.
        std::string written = name.size() > 2 && flag.value != Value::None ? name + "=" : name;
        // The whole entry is quoted at once, after its parts are joined. It ends in a line
        // continuation, so the callers must always print something after the last entry.
        entries += "    '" + quoted(exclusion + written + "[" + description + "]" + action) + "' \\\n";
    }
    return entries;
}

void write_zsh(const std::vector<Command>& commands) {
    std::printf("#compdef vxt7-flash\n# zsh completion for vxt7-flash (generated from its option tables)\n\n");
    // The (N) qualifier makes a pattern without matches vanish, where zsh would otherwise report
    // an error.
    std::printf("_vxt7_flash_ports() {\n    local -a ports\n    ports=( /dev/serial/by-id/*(N) /dev/ttyACM*(N) "
                "/dev/ttyUSB*(N) )\n    _describe -t ports 'serial port' ports\n}\n\n");
    std::string menu;
    for (const Subcommand& sub : kSubcommands) {
        // _alternative splits its specification at colons, so the one between name and description
        // is escaped.
        menu += (menu.empty() ? "" : " ") + std::string(sub.name) + "\\:\"" + sub.description + "\"";
    }
    std::printf("_vxt7_flash_first() {\n    _alternative 'commands:command:((%s))' 'files:firmware file:_files'\n}\n\n",
                menu.c_str());
    std::printf("_vxt7_flash() {\n");
    // In zsh words[1] is the program, so words[2] is the first argument, and it is complete once
    // CURRENT is past 2. A first argument that is no subcommand matches no branch and goes on to
    // the update's options below.
    std::printf("    if (( CURRENT > 2 )); then\n        case ${words[2]} in\n");
    for (const Command& command : commands) {
        if (command.name.empty()) {
            continue;
        }
        // Dropping the program name and lowering CURRENT with it makes _arguments see the
        // subcommand as the command word. Both outcomes return, so the update's options are never
        // offered after a subcommand.
        std::printf("        %s)\n            shift words\n            (( CURRENT-- ))\n            _arguments -s \\\n",
                    command.name.c_str());
        for (const Flag& flag : command.flags) {
            std::printf("        %s", zsh_spec(flag).c_str());
        }
        std::printf("                && return 0\n            return 1;;\n");
    }
    std::printf("        esac\n    fi\n    _arguments -s \\\n");
    for (const Command& command : commands) {
        if (command.name.empty()) {
            for (const Flag& flag : command.flags) {
                std::printf("%s", zsh_spec(flag).c_str());
            }
        }
    }
    std::printf("    '1: :_vxt7_flash_first' \\\n    && return 0\n}\n\n_vxt7_flash \"$@\"\n");
}

void write_fish(const std::vector<Command>& commands) {
    std::printf("# fish completion for vxt7-flash (generated from its option tables)\n");
    std::printf("function __vxt7_flash_ports\n    for port in %s\n        test -e $port; and echo $port\n    end\nend\n\n",
                kPortGlobs);
    for (const Subcommand& sub : kSubcommands) {
        std::printf("complete -c vxt7-flash -n __fish_use_subcommand -a %s -d '%s'\n", sub.name,
                    quoted(sub.description).c_str());
    }
    std::string all = subcommand_names(" ");
    // FIRMWARE is a file; the subcommands take none.
    std::printf("complete -c vxt7-flash -n 'not __fish_seen_subcommand_from %s' -F\n", all.c_str());
    std::printf("complete -c vxt7-flash -n '__fish_seen_subcommand_from %s' -f\n", all.c_str());
    for (const Command& command : commands) {
        // Fish has no branches here: each line carries its own condition, which keeps one
        // command's options out of another's menu.
        std::string condition = command.name.empty() ? "not __fish_seen_subcommand_from " + all
                                                     : "__fish_seen_subcommand_from " + command.name;
        for (const Flag& flag : command.flags) {
            std::string line = "complete -c vxt7-flash -n '" + condition + "'";
            for (const std::string& name : flag.names) {
                // "-p" becomes -s p and "--port" becomes -l port; both go on one line, so fish
                // treats them as one option.
                line += name.size() == 2 ? " -s " + name.substr(1) : " -l " + name.substr(2);
            }
            switch (flag.value) {
            case Value::None: break;
            case Value::Word: line += " -x"; break;
            // The quotes keep the function call as text, so fish runs it at each completion and
            // finds ports plugged in since.
            case Value::Port: line += " -x -a '(__vxt7_flash_ports)'"; break;
            // -F brings files back for this option's value even under a subcommand, where the -f
            // line above turns them off.
            case Value::File: line += " -r -F"; break;
            case Value::Dash: line += " -x -a -"; break;
            case Value::Choice: line += " -x -a '" + quoted(joined(flag.choices)) + "'"; break;
            }
            line += " -d '" + quoted(flag.description) + "'";
            std::printf("%s\n", line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Any count other than one argument leaves shell empty, which ends in the usage message and
    // exit status 2.
    std::string shell = argc == 2 ? argv[1] : "";
    // The option tables need somewhere to store parsed values, but nothing is parsed here: these
    // objects only let the tables be built and read.
    RunSettings settings;
    std::string flash_size;
    DoctorOptions doctor;
    HistoryOptions history;
    StatsOptions stats;
    ServeOptions serve;
    // The update's own table last: its bash case is the catch-all.
    std::vector<Command> commands = {
        read_table(*doctor_options(&doctor), "doctor"),    read_table(*history_options(&history), "history"),
        read_table(*stats_options(&stats), "stats"),       read_table(*serve_options(&serve), "serve"),
        read_table(*run_options(&settings, &flash_size), ""),
    };
    if (shell == "bash") {
        write_bash(commands);
    } else if (shell == "zsh") {
        write_zsh(commands);
    } else if (shell == "fish") {
        write_fish(commands);
    } else {
        std::fprintf(stderr, "usage: vxt7-completions bash|zsh|fish\n");
        return 2;
    }
    return 0;
}
