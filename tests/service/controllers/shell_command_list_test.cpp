// The README's list of the shell's commands against the command table the interpreter runs
// them from: every command with its short word and its arguments, no more and no fewer.
#include "controllers/shell_controller.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace
{

// A command as the list shows it: its words joined by ", " and its arguments.
using CommandList = std::map<std::string, std::string>;

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "`a`, `b`" as "a, b"; "" stays ""; anything else is returned marked, so that it shows in the
// comparison.
std::string Unquoted(const std::string& cell)
{
    std::string out;
    std::istringstream parts(cell);
    for (std::string part; std::getline(parts, part, ',');)
    {
        part = Trim(part);
        if (part.size() < 3 || part.front() != '`' || part.back() != '`')
            return "<not in backticks: " + cell + ">";
        out += (out.empty() ? "" : ", ") + part.substr(1, part.size() - 2);
    }
    return out;
}

// The rows of the table under the heading "## The service's shell commands".
CommandList ReadmeCommands(const std::string& readme, std::vector<std::string>& problems)
{
    CommandList commands;
    std::istringstream in(readme);
    std::string line;
    while (std::getline(in, line) && line != "## The service's shell commands")
    {
    }
    while (std::getline(in, line) && line.rfind("| command |", 0) != 0)
    {
    }
    std::getline(in, line); // the header's rule
    while (std::getline(in, line) && line.rfind("|", 0) == 0)
    {
        std::vector<std::string> cells;
        std::istringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(Trim(cell));
        if (cells.size() != 3 || cells[0].empty() || cells[2].empty())
        {
            problems.push_back("a row that is not command, arguments and what it does: " + line);
            continue;
        }
        const std::string words = Unquoted(cells[0]);
        if (commands.count(words))
            problems.push_back("listed twice: " + words);
        commands[words] = cells[1].empty() ? std::string() : Unquoted(cells[1]);
    }
    return commands;
}

TEST(ShellCommandList, TheReadmeListsEveryCommandOfTheTableWithItsArguments)
{
    CommandList table;
    for (const pvShellCommand& command : pvShellCommandTable())
    {
        std::string words = command.word;
        if (command.short_word)
            words += std::string(", ") + command.short_word;
        EXPECT_EQ(table.count(words), 0u) << words;
        table[words] = command.arguments;
    }
    ASSERT_FALSE(table.empty());

    const std::string readme = pvtest::ReadFile(PALVANE_SOURCE_FOLDER "/README.md");
    ASSERT_FALSE(readme.empty());
    std::vector<std::string> problems;
    const CommandList listed = ReadmeCommands(readme, problems);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_EQ(listed, table);
}

} // namespace
