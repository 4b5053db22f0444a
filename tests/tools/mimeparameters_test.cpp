/*
 * Checks stMimeParameters, which splits a header value such as a content type into a leading value
 * and name=value parameters separated by ';', and rebuilds the text from them. The tests cover how
 * quotes and brackets keep ';' inside a parameter and how null and empty inputs are read. They
 * also check that Parse works from the stored text, which only GetText refreshes after edits.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/mimeparameters.h"

TEST(MimeParameters, ParsesValueAndParameters)
{
    // Each row names one or two parameters to look up; an empty name2 means only the first is
    // checked. Names keep their blanks, as " charset" shows, a repeated name keeps its last value,
    // and a value is split from its name at the first '='.
    const struct
    {
        const char* text;
        std::string value;
        std::string name1, value1;
        std::string name2, value2;
    } cases[] = {
        {"a/b;x=1;y=2", "a/b", "x", "1", "y", "2"},
        {"a;x=\"1;2\";y=(3;4)", "a", "x", "\"1;2\"", "y", "(3;4)"},
        {"a;x=<1;2>;y=[3;4]", "a", "x", "<1;2>", "y", "[3;4]"},
        // Each quote kind toggles inside the other: the double quote opened
        // inside the single quotes stays open to the end.
        {"a;x='1;\"2';y=3", "a", "x", "'1;\"2';y=3", "", ""},
        {"a;x=1=2", "a", "x", "1=2", "", ""},
        {"a;x=1;x=2", "a", "x", "2", "", ""},
        {"text/plain; charset=UTF-8", "text/plain", " charset", "UTF-8", "", ""},
        {"a;x=1)2;y=3", "a", "x", "1)2", "y", "3"},  // unmatched ")" is a byte
        {"a;x=(1;y=2", "a", "x", "(1;y=2", "", ""},  // unclosed "(" swallows the rest
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        stMimeParameters p(c.text);
        EXPECT_EQ(p.GetValue(), c.value);
        EXPECT_EQ(p.GetParameter(c.name1), c.value1);
        if (!c.name2.empty())
        {
            EXPECT_EQ(p.GetParameter(c.name2), c.value2);
        }
        EXPECT_EQ(p.GetParameter("missing"), "");
    }
}

TEST(MimeParameters, WholeTextIsValueWithoutSeparators)
{
    // A null text reads as empty. In the last text the quotes keep the ';' inside the value, so no
    // parameter is found.
    const char* texts[] = {"", nullptr, "text/plain", "a\"b;c\""};
    for (const char* text : texts)
    {
        stMimeParameters p(text);
        const std::string expected = text ? text : "";
        EXPECT_EQ(p.GetValue(), expected);
        EXPECT_EQ(p.GetText(), expected);  // no parameter follows
    }
}

TEST(MimeParameters, GetTextRebuildsInAnyOrder)
{
    stMimeParameters p("a/b;x=1;y=2");
    const std::string text = p.GetText();
    // The rebuilt text may list parameters in either order, so the reparse checks the content
    // rather than the layout.
    EXPECT_TRUE(text == "a/b;x=1;y=2" || text == "a/b;y=2;x=1") << text;

    stMimeParameters reparsed(text);
    EXPECT_EQ(reparsed.GetValue(), "a/b");
    EXPECT_EQ(reparsed.GetParameter("x"), "1");
    EXPECT_EQ(reparsed.GetParameter("y"), "2");
}

TEST(MimeParameters, SetAndRemoveParameters)
{
    stMimeParameters p("a;x=1;y=2");
    // A null value removes the parameter, so it drops out of the rebuilt text.
    p.SetParameter("y", nullptr);
    EXPECT_EQ(p.GetParameter("y"), "");
    EXPECT_EQ(p.GetText(), "a;x=1");

    p.SetParameter("x", "9");
    p.SetValue("b");
    EXPECT_EQ(p.GetText(), "b;x=9");

    p.SetParameter(std::string("x"), nullptr);
    // A std::string value keeps its embedded NUL all the way through GetText.
    p.SetParameter(std::string("z"), std::string("1\0", 2));
    EXPECT_EQ(p.GetText(), std::string("b;z=1\0", 6));

    // A null name or value reads as empty, so the parameter set under a null name also answers to
    // the empty name.
    p.SetValue(static_cast<const char*>(nullptr));
    p.SetParameter(static_cast<const char*>(nullptr), "e");
    EXPECT_EQ(p.GetParameter(""), "e");
    EXPECT_EQ(p.GetParameter(static_cast<const char*>(nullptr)), "e");
    EXPECT_EQ(p.GetValue(), "");
}

TEST(MimeParameters, ParseRereadsTheLastText)
{
    stMimeParameters p("a;x=1");
    p.SetParameter("x", "2");
    p.Parse();  // the stored text still holds x=1 until GetText rebuilds it
    EXPECT_EQ(p.GetParameter("x"), "1");
    p.SetParameter("x", "3");
    p.GetText();
    p.Parse();
    EXPECT_EQ(p.GetParameter("x"), "3");
}
