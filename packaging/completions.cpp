// Writes vxt7-flash's shell completions (bash, zsh or fish) to standard output, from the same
// option tables the program parses with, so a new option cannot be missed by them.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/doctor_options.h"
#include "cli/options.h"

namespace {

enum class Value { None, Word, Port, File, Dash };

struct Flag {
    std::vector<std::string> names;  // "-p", "--port"
    Value value = Value::None;
    std::string description;
};

struct Command {
    std::vector<Flag> flags;
    bool firmware = false;  // takes a FIRMWARE file
};

// What an option's value is, by its name: ports for --port, files for the paths written to.
Value value_of(const CLI::Option* option, bool doctor) {
    if (option->get_items_expected_max() == 0) {
        return Value::None;
    }
    const std::vector<std::string>& names = option->get_lnames();
    std::string name = names.empty() ? "" : names.front();
    if (name == "port") {
        return Value::Port;
    }
    if (name == "json") {
        return doctor ? Value::Dash : Value::File;
    }
    if (name == "log" || name == "config") {
        return Value::File;
    }
    return Value::Word;
}

Command read_table(const CLI::App& app, bool doctor) {
    Command command;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional()) {
            command.firmware = true;
            continue;
        }
        Flag flag;
        for (const std::string& name : option->get_snames()) {
            flag.names.push_back("-" + name);
        }
        for (const std::string& name : option->get_lnames()) {
            flag.names.push_back("--" + name);
        }
        flag.value = value_of(option, doctor);
        // The first clause is enough for a completion menu.
        flag.description = option->get_description();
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
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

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

constexpr char kPortGlobs[] = "/dev/serial/by-id/* /dev/ttyACM* /dev/ttyUSB*";

// Subcommands whose option tables live inside their own main functions: completed by name only.
constexpr char kNamedOnly[] = "history|stats|serve";

void bash_case(const char* indent, const Command& command) {
    std::printf("%soptions='%s'\n", indent, all_names(command).c_str());
    std::printf("%sports='%s'\n", indent, names_with(command, Value::Port).c_str());
    std::printf("%sfiles='%s'\n", indent, names_with(command, Value::File).c_str());
    std::printf("%sdashes='%s'\n", indent, names_with(command, Value::Dash).c_str());
    std::printf("%swords='%s'\n", indent, names_with(command, Value::Word).c_str());
}

void write_bash(const Command& run, const Command& doctor) {
    std::printf("# bash completion for vxt7-flash (generated from its option table)\n");
    std::printf("_vxt7_flash_ports() {\n    local port\n    for port in %s; do\n"
                "        [[ -e $port ]] && printf '%%s\\n' \"$port\"\n    done\n}\n\n",
                kPortGlobs);
    std::printf("_vxt7_flash() {\n");
    std::printf("    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n");
    std::printf("    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n");
    std::printf("    local options ports files dashes words\n");
    std::printf("    case ${COMP_WORDS[1]} in %s) (( COMP_CWORD > 1 )) && return;; esac\n", kNamedOnly);
    std::printf("    if (( COMP_CWORD > 1 )) && [[ ${COMP_WORDS[1]} == doctor ]]; then\n");
    bash_case("        ", doctor);
    std::printf("    else\n");
    bash_case("        ", run);
    std::printf("    fi\n");
    std::printf("    COMPREPLY=()\n");
    std::printf("    if [[ -n $prev && \" $ports \" == *\" $prev \"* ]]; then\n"
                "        COMPREPLY=( $(compgen -W \"$(_vxt7_flash_ports)\" -- \"$cur\") )\n"
                "    elif [[ -n $prev && \" $files \" == *\" $prev \"* ]]; then\n"
                "        compopt -o filenames 2>/dev/null\n"
                "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
                "    elif [[ -n $prev && \" $dashes \" == *\" $prev \"* ]]; then\n"
                "        COMPREPLY=( - )\n"
                "    elif [[ -n $prev && \" $words \" == *\" $prev \"* ]]; then\n"
                "        :\n"
                "    elif [[ $cur == -* ]]; then\n"
                "        COMPREPLY=( $(compgen -W \"$options\" -- \"$cur\") )\n"
                "    elif [[ ${COMP_WORDS[1]} != doctor || COMP_CWORD -eq 1 ]]; then\n"
                "        compopt -o filenames 2>/dev/null\n"
                "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
                "        (( COMP_CWORD == 1 )) && COMPREPLY+=( $(compgen -W 'doctor history stats serve' -- \"$cur\") )\n"
                "    fi\n");
    std::printf("}\n\ncomplete -F _vxt7_flash vxt7-flash\n");
}

// One _arguments entry a flag: '(-p --port)'{-p,--port}'[description]:PATH:action'.
std::string zsh_spec(const Flag& flag) {
    std::string description;
    for (char c : flag.description) {
        description += (c == '[' || c == ']') ? std::string("\\") + c : std::string(1, c);
    }
    std::string action;
    switch (flag.value) {
    case Value::None: break;
    case Value::Word: action = ": : "; break;
    case Value::Port: action = ":port:_vxt7_flash_ports"; break;
    case Value::File: action = ":file:_files"; break;
    case Value::Dash: action = ":standard output:(-)"; break;
    }
    bool repeats = flag.value == Value::Port;
    std::string names;
    for (const std::string& name : flag.names) {
        names += (names.empty() ? "" : " ") + name;
    }
    std::string entries;
    for (const std::string& name : flag.names) {
        std::string exclusion = repeats ? "*" : "(" + names + ")";
        entries += "    '" + quoted(exclusion + name + "[" + description + "]" + action) + "' \\\n";
    }
    return entries;
}

void write_zsh(const Command& run, const Command& doctor) {
    std::printf("#compdef vxt7-flash\n# zsh completion for vxt7-flash (generated from its option table)\n\n");
    std::printf("_vxt7_flash_ports() {\n    local -a ports\n    ports=( /dev/serial/by-id/*(N) /dev/ttyACM*(N) "
                "/dev/ttyUSB*(N) )\n    _describe -t ports 'serial port' ports\n}\n\n");
    std::printf("_vxt7_flash_first() {\n    _alternative 'commands:command:((doctor\\:\"check what keeps a port from "
                "being used\" history\\:\"the records of a database\" stats\\:\"figures from a "
                "database\" serve\\:\"the web dashboard of a database\"))' 'files:firmware file:_files'\n}\n\n");
    std::printf("_vxt7_flash() {\n");
    std::printf("    (( CURRENT > 2 )) && [[ ${words[2]} == (%s) ]] && return 1\n", kNamedOnly);
    std::printf("    if (( CURRENT > 2 )) && [[ ${words[2]} == doctor ]]; then\n");
    std::printf("        shift words\n        (( CURRENT-- ))\n        _arguments -s \\\n");
    for (const Flag& flag : doctor.flags) {
        std::printf("    %s", zsh_spec(flag).c_str());
    }
    std::printf("            && return 0\n        return 1\n    fi\n    _arguments -s \\\n");
    for (const Flag& flag : run.flags) {
        std::printf("%s", zsh_spec(flag).c_str());
    }
    std::printf("    '1: :_vxt7_flash_first' \\\n    && return 0\n}\n\n_vxt7_flash \"$@\"\n");
}

void write_fish(const Command& run, const Command& doctor) {
    std::printf("# fish completion for vxt7-flash (generated from its option table)\n");
    std::printf("function __vxt7_flash_ports\n    for port in %s\n        test -e $port; and echo $port\n    end\nend\n\n",
                kPortGlobs);
    // FIRMWARE is a file; the doctor takes none.
    std::printf("complete -c vxt7-flash -n __fish_use_subcommand -a doctor -d 'check what keeps a port from being "
                "used'\n");
    std::printf("complete -c vxt7-flash -n __fish_use_subcommand -a history -d 'the records of a database'\n");
    std::printf("complete -c vxt7-flash -n __fish_use_subcommand -a stats -d 'figures from a database'\n");
    std::printf("complete -c vxt7-flash -n __fish_use_subcommand -a serve -d 'the web dashboard of a database'\n");
    std::printf("complete -c vxt7-flash -n 'not __fish_seen_subcommand_from doctor history stats serve' -F\n");
    std::printf("complete -c vxt7-flash -n '__fish_seen_subcommand_from doctor history stats serve' -f\n");
    auto flags = [](const Command& command, const char* condition) {
        for (const Flag& flag : command.flags) {
            std::string line = std::string("complete -c vxt7-flash -n '") + condition + "'";
            for (const std::string& name : flag.names) {
                line += name.size() == 2 ? " -s " + name.substr(1) : " -l " + name.substr(2);
            }
            switch (flag.value) {
            case Value::None: break;
            case Value::Word: line += " -x"; break;
            case Value::Port: line += " -x -a '(__vxt7_flash_ports)'"; break;
            case Value::File: line += " -r -F"; break;
            case Value::Dash: line += " -x -a -"; break;
            }
            line += " -d '" + quoted(flag.description) + "'";
            std::printf("%s\n", line.c_str());
        }
    };
    flags(run, "not __fish_seen_subcommand_from doctor history stats serve");
    flags(doctor, "__fish_seen_subcommand_from doctor");
}

}  // namespace

int main(int argc, char** argv) {
    std::string shell = argc == 2 ? argv[1] : "";
    RunSettings settings;
    std::string flash_size;
    DoctorOptions doctor_settings;
    Command run = read_table(*run_options(&settings, &flash_size), false);
    Command doctor = read_table(*doctor_options(&doctor_settings), true);
    if (shell == "bash") {
        write_bash(run, doctor);
    } else if (shell == "zsh") {
        write_zsh(run, doctor);
    } else if (shell == "fish") {
        write_fish(run, doctor);
    } else {
        std::fprintf(stderr, "usage: vxt7-completions bash|zsh|fish\n");
        return 2;
    }
    return 0;
}
