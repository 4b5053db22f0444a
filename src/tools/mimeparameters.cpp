/*
 * Splits a header value such as "text/plain; charset=x" into its leading value and a map from
 * parameter names to values. Parse, run by both constructors, treats ';' and '=' as separators
 * only outside quotes and outside (), <> and [] nesting. The setters change only the value and the
 * map; GetText calls Rebuild to produce the text again from them.
 */
#include "tools/mimeparameters.h"

stMimeParameters::stMimeParameters(const char* text) : text(text ? text : "")
{
    paramMap.reserve(100);
    Parse();
}

stMimeParameters::stMimeParameters(const std::string& text) : text(text)
{
    paramMap.reserve(100);
    Parse();
}

stMimeParameters::~stMimeParameters()
{
}

void stMimeParameters::Parse()
{
    value.clear();
    paramMap.clear();

    std::string piece;
    std::string pendingName;
    bool firstPiece = true;
    bool inDoubleQuote = false;
    bool inSingleQuote = false;
    unsigned parentheses = 0;
    unsigned angles = 0;
    unsigned squares = 0;

    for (char c : text)
    {
        // Worked out before the current character is handled, so an opening quote or bracket is
        // itself kept in the piece.
        const bool topLevel = !inDoubleQuote && !inSingleQuote && parentheses == 0 &&
                              angles == 0 && squares == 0;
        switch (c)
        {
        case '"':
            inDoubleQuote = !inDoubleQuote;
            break;
        case '\'':
            inSingleQuote = !inSingleQuote;
            break;
        case '(':
            ++parentheses;
            break;
        case '<':
            ++angles;
            break;
        case '[':
            ++squares;
            break;
        case ')':
            if (parentheses > 0)
                --parentheses;
            break;
        case '>':
            if (angles > 0)
                --angles;
            break;
        case ']':
            if (squares > 0)
                --squares;
            break;
        case ';':
            if (topLevel)
            {
                if (firstPiece)
                {
                    value = piece;
                    firstPiece = false;
                }
                else
                {
                    // Blanks are not trimmed: "a; b=c" stores the name " b". A piece without '='
                    // is stored under the empty name.
                    paramMap[pendingName] = piece;
                    pendingName.clear();
                }
                piece.clear();
                continue;
            }
            break;
        case '=':
            // Only the first '=' of a piece splits it: "k=a=b" stores "a=b" under "k". For
            // "charset=\"x;y\"" the quoted ';' does not split, and the value keeps its quotes.
            if (topLevel && pendingName.empty())
            {
                pendingName = piece;
                piece.clear();
                continue;
            }
            break;
        default:
            break;
        }
        piece += c;
    }

    // A trailing piece without '=' after the first one is dropped.
    if (firstPiece)
        value = piece;
    else if (!pendingName.empty())
        paramMap[pendingName] = piece;
}

void stMimeParameters::Rebuild()
{
    // The text is rebuilt without blanks around the separators, so GetText may differ from the
    // parsed input.
    text = value;
    for (const auto& entry : paramMap)
    {
        text += ';';
        text += entry.first;
        text += '=';
        text += entry.second;
    }
}

std::string stMimeParameters::GetValue() const
{
    return value;
}

void stMimeParameters::SetValue(const char* value)
{
    this->value = value ? value : "";
}

void stMimeParameters::SetValue(const std::string& value)
{
    this->value = value;
}

std::string stMimeParameters::GetText()
{
    Rebuild();
    return text;
}

std::string stMimeParameters::GetParameter(const char* name) const
{
    return GetParameter(std::string(name ? name : ""));
}

std::string stMimeParameters::GetParameter(const std::string& name) const
{
    const auto it = paramMap.find(name);
    return it == paramMap.end() ? std::string() : it->second;
}

void stMimeParameters::SetParameter(const char* name, const char* value)
{
    SetParameter(std::string(name ? name : ""), value);
}

void stMimeParameters::SetParameter(const std::string& name, const char* value)
{
    // A null value removes the parameter instead of storing an empty one.
    if (value)
        paramMap[name] = value;
    else
        paramMap.erase(name);
}

void stMimeParameters::SetParameter(const std::string& name, const std::string& value)
{
    paramMap[name] = value;
}
