// kestrix completion bash|zsh: completion scripts made from the command table
// and each command's own declaration, so that they offer what --help lists.
#include "cli/cli.h"
#include "cli/help_text.h"
#include "command_table.h"

#include <QRegularExpression>

namespace kestrix_cli {
namespace {

// An argument written "bash|zsh" takes one of those words.
QStringList Choices(const ArgumentDeclaration& argument) {
    // "bash|zsh" gives two words, while "DB" or "[-- PROGRAM ARG...]" fails the pattern and gives
    // an empty list, which the callers take as no fixed choices. A single word does not match
    // either, because at least one bar is needed.
    static const QRegularExpression words(QStringLiteral("^[a-z]+(\\|[a-z]+)+$"));
    return words.match(argument.syntax).hasMatch() ? argument.syntax.split(QLatin1Char('|')) : QStringList();
}

// A name of one letter gets one dash, a longer one two: "n" becomes "-n" and "limit" becomes
// "--limit".
QString Dashed(const QString& name) { return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name; }

// The blank is the separator that compgen -W splits at, so a command name must not contain one.
QString CommandNames() {
    QStringList names;
    for (const Command& command : Commands()) names << QLatin1String(command.name);
    return names.join(QLatin1Char(' '));
}

// Each command becomes one arm of a shell case that sets three word lists, and the fixed part of
// the script picks among them. A command added to the table gets its arm without a change here.
QString BashScript() {
    QString cases;
    for (const Command& command : Commands()) {
        const CommandDeclaration declared = CommandLine::Describe(command.run);
        QStringList options;
        QStringList valued;
        for (const OptionDeclaration& option : declared.options)
            for (const QString& name : option.names) {
                // Every name of an option is listed. For work, "follow" goes to options alone and
                // "poll" to both lists; valued later tells the script that the word after --poll
                // is a value.
                options << Dashed(name);
                if (!option.valueName.isEmpty()) valued << Dashed(name);
            }
        QStringList choices;
        for (const ArgumentDeclaration& argument : declared.arguments) choices << Choices(argument);
        cases += QStringLiteral(
                     "        %1)\n            options=\"%2\"\n            valued=\"%3\"\n"
                     "            choices=\"%4\"\n            ;;\n")
                     .arg(QLatin1String(command.name), options.join(QLatin1Char(' ')), valued.join(QLatin1Char(' ')),
                          choices.join(QLatin1Char(' ')));
    }
    // The blanks around $valued and $prev make the test match whole words, so --log would not be
    // found inside --log-file. An early return leaves COMPREPLY empty, and -o default then lets
    // the shell offer file names. The loop stops before the current word, so "--" ends the
    // completion just for the words after it. Both texts go in through one arg() call, which does
    // not look for markers inside inserted text.
    return QStringLiteral(
               "# bash completion for kestrix, made by \"kestrix completion bash\".\n"
               "# Load it with: source <(kestrix completion bash)\n"
               "_kestrix() {\n"
               "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
               "    local commands=\"%1\"\n"
               "    COMPREPLY=()\n"
               "    if [[ $COMP_CWORD -eq 1 ]]; then\n"
               "        COMPREPLY=($(compgen -W \"$commands help --help --version\" -- \"$cur\"))\n"
               "        return\n"
               "    fi\n"
               "    local command=\"${COMP_WORDS[1]}\" options=\"\" valued=\"\" choices=\"\" i\n"
               "    if [[ $command == help || $command == --help || $command == -h ]]; then\n"
               "        [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
               "        return\n"
               "    fi\n"
               "    # After \"--\" the words belong to the program that work runs.\n"
               "    for ((i = 2; i < COMP_CWORD; i++)); do\n"
               "        [[ ${COMP_WORDS[i]} == -- ]] && return\n"
               "    done\n"
               "    case \"$command\" in\n"
               "%2"
               "        *) return ;;\n"
               "    esac\n"
               "    # An option's value: nothing to offer but what the shell offers by default.\n"
               "    [[ \" $valued \" == *\" $prev \"* ]] && return\n"
               "    if [[ $cur == -* ]]; then\n"
               "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
               "    elif [[ -n $choices ]]; then\n"
               "        COMPREPLY=($(compgen -W \"$choices\" -- \"$cur\"))\n"
               "    fi\n"
               "}\n"
               "complete -o default -F _kestrix kestrix\n")
        .arg(CommandNames(), cases);
}

// Inside a single-quoted zsh word.
QString ZshQuoted(QString text) { return text.replace(QLatin1Char('\''), QStringLiteral("'\\''")); }

// An _arguments description in brackets.
QString ZshDescription(QString text) {
    // The backslash must be replaced first, or those added for the other characters would be
    // doubled: "[a:b]" becomes "\[a\:b\]".
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
        .replace(QLatin1Char('['), QStringLiteral("\\["))
        .replace(QLatin1Char(']'), QStringLiteral("\\]"))
        .replace(QLatin1Char(':'), QStringLiteral("\\:"));
    // Quoting comes last, since the backslash it adds must stay single: page's becomes page'\''s.
    return ZshQuoted(text);
}

// One loop over the commands grows two texts: the name:summary pairs that _describe shows for the
// command word, and the case arms that hand the options and arguments of each command to
// _arguments.
QString ZshScript() {
    QString described;
    QString cases;
    for (const Command& command : Commands()) {
        described += QStringLiteral("        '%1:%2'\n")
                         .arg(QLatin1String(command.name), ZshQuoted(QLatin1String(command.summary)));
        const CommandDeclaration declared = CommandLine::Describe(command.run);
        QStringList zshArguments;
        for (const OptionDeclaration& option : declared.options) {
            QStringList dashed;
            for (const QString& name : option.names) dashed << Dashed(name);
            // A value named n gives ":n: ", a message followed by a single blank as the action,
            // with which _arguments shows the message and offers no matches.
            const QString value =
                option.valueName.isEmpty() ? QString() : QStringLiteral(":%1: ").arg(ZshDescription(option.valueName));
            const QString description = ZshDescription(option.description);
            if (dashed.size() == 1) {
                // For limit this gives '--limit=[...]:n: '; the equals sign lets the value stand
                // in the next word or after the sign in the same word.
                zshArguments << QStringLiteral("'%1%2[%3]%4'")
                                    .arg(dashed.first(), option.valueName.isEmpty() ? QString() : QStringLiteral("="),
                                         description, value);
            } else {
                // The names q and quiet would give '(-q --quiet)'{-q,--quiet}'[...]'. The
                // parentheses keep zsh from offering one once the other is there, and the braces
                // stand outside the quotes so that the shell expands them to one entry per name.
                zshArguments << QStringLiteral("'(%1)'{%2}'[%3]%4'")
                                    .arg(dashed.join(QLatin1Char(' ')), dashed.join(QLatin1Char(',')), description,
                                         value);
            }
        }
        bool anyChoices = false;
        for (const ArgumentDeclaration& argument : declared.arguments) {
            const QStringList choices = Choices(argument);
            if (choices.isEmpty()) continue;
            zshArguments
                << QStringLiteral("':%1:(%2)'").arg(ZshDescription(argument.name), choices.join(QLatin1Char(' ')));
            anyChoices = true;
        }
        // Added at most once per command: DB and QUERY of search share this entry. The completion
        // command has ':shell:(bash zsh)' instead, and a command without arguments gets neither.
        if (!anyChoices && !declared.arguments.empty()) zshArguments << QStringLiteral("'*:file:_files'");
        cases += QStringLiteral("        %1)\n            _arguments -s \\\n                %2\n            ;;\n")
                     .arg(QLatin1String(command.name), zshArguments.join(QStringLiteral(" \\\n                ")));
    }
    // zsh counts words from 1, so word 2 is the command. After the shift the command name is
    // words[1] and CURRENT is one less to match, so _arguments counts from the command as if it
    // were the program. The test at the end runs the function when the file was autoloaded and
    // registers it when it was sourced.
    return QStringLiteral(
               "#compdef kestrix\n"
               "# zsh completion for kestrix, made by \"kestrix completion zsh\".\n"
               "# Install it as _kestrix in a directory of $fpath, or load it with:\n"
               "#   source <(kestrix completion zsh)\n"
               "_kestrix() {\n"
               "    local -a commands\n"
               "    commands=(\n"
               "%1"
               "    )\n"
               "    if (( CURRENT == 2 )); then\n"
               "        _describe -t commands 'kestrix command' commands\n"
               "        return\n"
               "    fi\n"
               "    local command=$words[2]\n"
               "    if [[ $command == help ]]; then\n"
               "        (( CURRENT == 3 )) && _describe -t commands 'kestrix command' commands\n"
               "        return\n"
               "    fi\n"
               "    shift words\n"
               "    (( CURRENT-- ))\n"
               "    case $command in\n"
               "%2"
               "    esac\n"
               "}\n"
               "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
               "    _kestrix \"$@\"\n"
               "else\n"
               "    compdef _kestrix kestrix\n"
               "fi\n")
        .arg(described, cases);
}

}  // namespace

int RunCompletion(const QStringList& arguments) {
    CommandLine commandLine(
        QStringLiteral("completion"),
        QStringLiteral("Prints the completion script of a shell for kestrix: its commands, their options and "
                       "arguments, as \"kestrix help\" lists them. Load it in bash with "
                       "\"source <(kestrix completion bash)\"; in zsh, install the output of \"kestrix completion "
                       "zsh\" as _kestrix in a directory of $fpath. The installed copies are in "
                       "share/bash-completion/completions and share/zsh/site-functions."));
    // The syntax text is data as well: Choices splits it into the words offered after "kestrix
    // completion". Another shell needs this text, a branch below and the error message changed
    // together.
    commandLine.AddPositional(QStringLiteral("shell"), QStringLiteral("The shell: bash or zsh."),
                              QStringLiteral("bash|zsh"));
    if (!commandLine.Parse(arguments, 1, 1)) return kExitSuccess;
    const QString shell = commandLine.Positionals().at(0);
    if (shell == QLatin1String("bash"))
        WriteOut(BashScript());
    else if (shell == QLatin1String("zsh"))
        WriteOut(ZshScript());
    else
        throw UsageError(QStringLiteral("completion knows the shells bash and zsh, not \"%1\".").arg(shell));
    return kExitSuccess;
}

}  // namespace kestrix_cli
