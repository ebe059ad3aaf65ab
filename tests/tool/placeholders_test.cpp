// Placeholders in the arguments of the program that "work" runs.
#include "service/pat_producer.h"

#include <gtest/gtest.h>

namespace {

// Feeds single arguments through placeholder expansion and compares the exact text that comes
// back. The smpteid value itself contains {pat} and shell characters, so a second pass over
// inserted text would show up at once. An unclosed brace stays as written, and {{pat}} keeps its
// outer pair.
TEST(PlaceholdersTest, ReplacesInsideSingleArgumentsInOnePass) {
    kestrix_cli::PatJob job;
    job.smpteid = QStringLiteral("id {pat} $(rm -rf /)");
    job.patPath = QStringLiteral("/p/1-ab.pat");
    const struct {
        const char* argument;
        const char* expanded;
    } cases[] = {
        {"{smpteid}", "id {pat} $(rm -rf /)"},
        {"--out={pat}", "--out=/p/1-ab.pat"},
        {"{pat}:{smpteid}:{pat}", "/p/1-ab.pat:id {pat} $(rm -rf /):/p/1-ab.pat"},
        {"{smpteid", "{smpteid"},
        {"{{pat}}", "{/p/1-ab.pat}"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const QStringList expanded = kestrix_cli::ExpandPlaceholders({QString::fromUtf8(c.argument)}, job);
        // ASSERT because first() needs an element; even the empty argument must stay one argument.
        ASSERT_EQ(expanded.size(), 1);
        EXPECT_EQ(expanded.first().toStdString(), c.expanded);
    }
}

}  // namespace
