/*
 * Builds help texts as strings from command declarations, for a width the caller passes in;
 * printing is left to the caller. Wrap breaks text into indented lines, TwoColumns uses it to set
 * labels beside their descriptions, and CommandHelp and GeneralHelp join the sections. Widths are
 * counted in QString characters, and no state is kept between calls.
 */
#include "cli/help_text.h"

#include "cli/cli.h"

#include <QStringList>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kestrix_cli {
namespace {

constexpr int kDefaultColumns = 80;
constexpr int kNarrow = 50;       // below this, descriptions go under their item
constexpr int kWidestLabel = 30;  // a longer item puts its description on the next line

// An item and its description in two columns, or one under the other when
// the screen is narrow or the item is wide.
QString TwoColumns(const std::vector<std::pair<QString, QString>>& rows, int width) {
    int labelWidth = 0;
    for (const auto& row : rows) labelWidth = std::max(labelWidth, static_cast<int>(row.first.size()));
    // The cap keeps one long label from pushing every description far to the right.
    labelWidth = std::min(labelWidth, kWidestLabel);
    const bool stacked = width < kNarrow;
    // Two spaces before the label and at least two after it: with "-q, --quiet" (11 characters) as
    // the widest label, descriptions start after 15 columns.
    const int indent = stacked ? 6 : 2 + labelWidth + 2;
    QString text;
    for (const auto& [label, description] : rows) {
        const QString item = QStringLiteral("  ") + label;
        // In the two-column layout this holds only for labels over kWidestLabel, since labelWidth
        // covers the rest.
        if (stacked || label.size() > labelWidth) {
            text += item + QLatin1Char('\n');
            text += Wrap(description, width, indent);
            continue;
        }
        const QString wrapped = Wrap(description, width, indent);
        // Wrap indents its first line as well; mid() cuts that margin off and the padded label
        // takes its place.
        text += item.leftJustified(indent) + wrapped.mid(indent);
    }
    return text;
}

}  // namespace

int TerminalColumns(int fd) {
    winsize size{};
    // A terminal may report 0 columns, which counts as unknown and gives the default, as a pipe or
    // a file does.
    if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

QString Wrap(const QString& text, int width, int indent) {
    const QString margin(indent, QLatin1Char(' '));
    // At least 20 columns of text, even if lines then pass the width: width 24 with indent 6
    // leaves 18, raised to 20.
    const int room = std::max(width - indent, 20);
    QString result;
    // Each line break in text is kept, and an empty paragraph becomes a line holding just the
    // margin. Runs of spaces shrink to one.
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            // The 1 is the joining space: with room for 20, a line of 12 takes a word of 7 but not
            // of 8. An empty line accepts any word, so an overlong one leaves no blank line before
            // it.
            if (!line.isEmpty() && line.size() + 1 + word.size() > room) {
                result += margin + line + QLatin1Char('\n');
                line.clear();
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        // Writes the paragraph's last line, which the loop has not yet put out.
        result += margin + line + QLatin1Char('\n');
    }
    return result;
}

QString OptionSyntax(const OptionDeclaration& option) {
    QStringList names;
    // A name of one character gets one dash, a longer one two.
    for (const QString& name : option.names)
        names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    QString syntax = names.join(QStringLiteral(", "));
    if (!option.valueName.isEmpty()) syntax += QStringLiteral(" <%1>").arg(option.valueName);
    return syntax;
}

QString UsageLine(const CommandDeclaration& declared) {
    QStringList parts{QStringLiteral("kestrix"), declared.command};
    // Required options are spelled out by their last name, the long one when short names come
    // first; the rest are covered by "[options]".
    for (const OptionDeclaration& option : declared.options)
        if (option.required) parts << QStringLiteral("--%1 <%2>").arg(option.names.last(), option.valueName);
    parts << QStringLiteral("[options]");
    for (const ArgumentDeclaration& argument : declared.arguments) parts << argument.syntax;
    return parts.join(QLatin1Char(' '));
}

QString CommandHelp(const CommandDeclaration& declared, int width) {
    QString text = Wrap(QStringLiteral("Usage: ") + UsageLine(declared), width, 0);
    text += QLatin1Char('\n') + Wrap(declared.description, width, 0);
    std::vector<std::pair<QString, QString>> rows;
    for (const ArgumentDeclaration& argument : declared.arguments)
        rows.emplace_back(argument.syntax, argument.description);
    // Skipped for a command without positional arguments, so no bare heading appears.
    if (!rows.empty()) text += QStringLiteral("\nArguments:\n") + TwoColumns(rows, width);
    rows.clear();
    for (const OptionDeclaration& option : declared.options)
        rows.emplace_back(OptionSyntax(option),
                          option.required ? QStringLiteral("Required. ") + option.description : option.description);
    // Needs no such test: Parse declares --help before it asks for this text, so there is at least
    // one row.
    text += QStringLiteral("\nOptions:\n") + TwoColumns(rows, width);
    return text;
}

QString GeneralHelp(const std::vector<CommandSummary>& commands, int width) {
    QString text = Wrap(QStringLiteral("Usage: kestrix <command> [options] [arguments]"), width, 0);
    text += Wrap(QStringLiteral("Keeps the search database of a media-editing project: bins, mobs and their "
                                "references, script text, and the phonetic indexing work of index services."),
                 width, 0);
    std::vector<std::pair<QString, QString>> rows;
    for (const CommandSummary& command : commands) rows.emplace_back(command.name, command.summary);
    text += QStringLiteral("\nCommands:\n") + TwoColumns(rows, width);
    text += QLatin1Char('\n') +
            Wrap(QStringLiteral("Run \"kestrix help <command>\" or \"kestrix <command> --help\" for the options of "
                                "a command."),
                 width, 0);
    rows.clear();
    // The row for 128 stands for a whole range of codes and is therefore shown as "128+n". The
    // others show their number, so 2 reads "usage: " and its meaning. Rows added to ExitCodes
    // appear here by themselves.
    for (const ExitCodeInfo& code : ExitCodes())
        rows.emplace_back(code.number == kExitInterrupted ? QStringLiteral("128+n") : QString::number(code.number),
                          QStringLiteral("%1: %2").arg(QLatin1String(code.name), QLatin1String(code.meaning)));
    text += QStringLiteral("\nExit codes (name as in --json):\n") + TwoColumns(rows, width);
    return text;
}

}  // namespace kestrix_cli
