/*
 * Parses the dialect into a tree of stXMLItem under the reader's root, where each element owns its
 * children. Parse makes one pass over the text, editing escapes out in place and tracking the open
 * tag by its start and end positions. Each complete tag is then sorted as a comment, a CDATA
 * section, an instruction, a start tag or an end tag. A start tag is stored through AddChild, and
 * current moves to the stored copy. An end tag checks the name, takes a leaf's text and moves
 * current back to the parent.
 */
#include "tools/xml/xmlreader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/log.h"
#include "tools/text.h"

namespace
{

bool IsSpace(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

bool StartsWith(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& s, const char* suffix)
{
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

// ---------------------------------------------------------------- stXMLItem

stXMLItem::stXMLItem() : depth(0), parent(nullptr), isCData(false)
{
}

stXMLItem::stXMLItem(const std::string& itemName, stXMLItem* itemParent)
    : depth(itemParent ? itemParent->depth + 1 : 0), parent(itemParent), name(itemName), isCData(false)
{
}

stXMLItem::stXMLItem(const std::string& itemName, const std::string& itemText, stXMLItem* itemParent)
    : stXMLItem(itemName, itemParent)
{
    text = itemText;
}

stXMLItem::stXMLItem(const stXMLItem& other) : stXMLItem()
{
    *this = other;
}

stXMLItem::~stXMLItem() = default;

stXMLItem& stXMLItem::operator=(const stXMLItem& other)
{
    if (this == &other)
        return *this;
    // Build the new children before dropping the old ones: `other` may be one
    // of this element's descendants, which dies with the old children.
    stXMLList copies;
    copies.reserve(other.children.size());
    for (const auto& child : other.children)
    {
        std::unique_ptr<stXMLItem> copy(new stXMLItem(*child));
        // The recursive copy already points each copy's own children to it; only the top copies
        // need this element as parent.
        copy->parent = this;
        copies.push_back(std::move(copy));
    }
    depth = other.depth;
    // The parent comes from other, so a copy made this way points at the source's parent until
    // AddChild sets it.
    parent = other.parent;
    name = other.name;
    text = other.text;
    cdata = other.cdata;
    comment = other.comment;
    instruction = other.instruction;
    attributes = other.attributes;
    isCData = other.isCData;
    children.swap(copies);
    return *this;
}

namespace
{

// A subtree built on its own has depths counted from its own top; once stored
// below an element they must count from the document's root.
void Renumber(stXMLItem& item)
{
    for (auto& child : item.children)
    {
        child->depth = item.depth + 1;
        Renumber(*child);
    }
}

} // namespace

stXMLItem* stXMLItem::AddChild(stXMLItem& child)
{
    child.depth = depth + 1;
    child.parent = this;
    // The copy keeps the depth just set on child, but its descendants keep their old depths until
    // Renumber rewrites them. For example, a child whose children were at 1, stored below a
    // depth-2 element, gets depth 3 and its children get 4.
    children.push_back(std::unique_ptr<stXMLItem>(new stXMLItem(child)));
    Renumber(*children.back());
    return children.back().get();
}

bool stXMLItem::HasChildren() const
{
    return !children.empty();
}

int stXMLItem::GetChildCount() const
{
    return static_cast<int>(children.size());
}

stXMLItem* stXMLItem::GetChild(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= children.size())
        return nullptr;
    return children[static_cast<size_t>(index)].get();
}

stXMLItem* stXMLItem::FindChild(const std::string& childName) const
{
    for (const auto& child : children)
    {
        if (EqualsNoCase(child->name, childName))
            return child.get();
    }
    return nullptr;
}

void stXMLItem::Clear()
{
    depth = 0;
    parent = nullptr;
    name.clear();
    text.clear();
    cdata.clear();
    comment.clear();
    instruction.clear();
    attributes.clear();
    isCData = false;
    children.clear();
}

// ---------------------------------------------------------------- stXMLReader

stXMLReader::stXMLReader() = default;

stXMLReader::~stXMLReader() = default;

stXMLItem* stXMLReader::GetRoot()
{
    return &root;
}

int stXMLReader::ReadFile(const std::string& path)
{
    buffer.clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return -1;
    char chunk[256];
    for (;;)
    {
        memset(chunk, 0, sizeof chunk);
        const size_t n = fread(chunk, 1, sizeof chunk - 1, f);
        // A zero byte ends the text of its chunk; reading goes on.
        buffer.append(chunk, strnlen(chunk, n));
        // A full chunk means more may follow; a short one is either the end of the file or an
        // error, told apart below.
        if (n < sizeof chunk - 1)
        {
            if (ferror(f))
            {
                // A directory, for one, opens but never reaches its end.
                const int err = errno;
                fclose(f);
                LOG_MSG(LOG_ERROR, "XML: unable to read '%s': %s\n", path.c_str(), strerror(err));
                return -1;
            }
            if (feof(f))
                break;
        }
    }
    fclose(f);
    return Parse(buffer);
}

int stXMLReader::Parse(std::string& text)
{
    // Any earlier tree is deleted, so pointers into it from a previous parse no longer hold.
    root.Clear();

    const long unset = -1;
    // Escaping backslashes are dropped by writing each kept character back
    // at i, which trails the read position r by the backslashes dropped so
    // far: one pass, however many there are. Every position kept below
    // (tags, text, mark) is one in the edited text.
    size_t r = 0;
    long i = 0;
    bool escape = false;
    long tagStart = unset;
    long tagEnd = unset;
    bool endTag = false;
    bool instruction = false;
    bool bang = false;
    long mark = unset;
    long textStart = unset;
    stXMLItem* current = &root;

    while (r < text.size())
    {
        const char c = text[r++];
        char kept = c;
        bool removed = false;
        switch (c)
        {
        case '<':
            // Inside a <!...> tag a '<' does not start a new tag, so comments and CDATA may hold
            // one.
            if (!escape && !bang)
                tagStart = i + 1;
            break;
        case '/':
            // Only a '/' right after '<' marks an end tag; a later one, as in "<a/>", stays in the
            // content.
            if (!escape && !bang && tagStart == i)
            {
                tagStart = i + 1;
                endTag = true;
            }
            break;
        case '?':
        case '!':
            if (!escape)
            {
                if (tagStart == i)
                {
                    tagStart = i + 1;
                    (c == '?' ? instruction : bang) = true;
                }
                // mark keeps the position of the last '?' or '!' outside an escape, so that '>'
                // can tell whether it closes "?>". Example: in "<?x?>" the '?' at 3 sets mark to
                // 3, and the '>' at 4 ends the tag at 3, giving the content "x".
                mark = i;
            }
            break;
        case '>':
            if (!escape && tagStart != unset)
            {
                // An instruction ends only at "?>" (or "!>").
                if (!instruction)
                    tagEnd = i;
                else if (mark == i - 1)
                    tagEnd = i - 1;
            }
            break;
        case '\\':
            // A backslash is dropped unless it is itself escaped, so a doubled backslash keeps
            // one; inside a <!...> tag every backslash stays.
            removed = !escape && !bang;
            break;
        case 'n':
            if (escape)
                kept = '\n';
            break;
        case 'r':
            if (escape)
                kept = '\r';
            break;
        case 't':
            if (escape)
                kept = '\t';
            break;
        default:
            break;
        }
        escape = removed;
        if (!removed)
            text[static_cast<size_t>(i)] = kept;

        if (tagStart != unset && tagEnd != unset)
        {
            std::string content;
            if (tagEnd > tagStart)
                content = TrimSpace(text.substr(static_cast<size_t>(tagStart), static_cast<size_t>(tagEnd - tagStart)));
            bool selfClosing = false;
            if (!content.empty() && content.back() == '/')
            {
                content.pop_back();
                selfClosing = true;
            }

            bool isComment = false;
            bool isCData = false;
            bool unfinished = false;
            if (bang && StartsWith(content, "--"))
            {
                // "<!---->" is too short to be a comment and reads as a start
                // tag; a comment whose ">" is not yet the last one, as in
                // "<!-- a > b -->", goes on to the next ">".
                if (content.size() > 4 && EndsWith(content, "--"))
                {
                    isComment = true;
                    content = content.substr(2, content.size() - 4);
                }
                else if (!EndsWith(content, "--"))
                    unfinished = true;
            }
            else if (bang && content.size() > 6 && StartsWith(content, "[CDATA["))
            {
                if (EndsWith(content, "]]"))
                {
                    isCData = true;
                    // Example: "[CDATA[ab]]" has 11 characters; dropping 7 in front and 2 behind
                    // leaves "ab".
                    content = content.substr(7, content.size() - 9);
                }
                else
                    unfinished = true;
            }

            if (unfinished)
            {
                // The ">" was inside the comment or CDATA section: the next
                // one may end it.
                tagEnd = unset;
                // tagStart and bang stay set, so the next '>' ends a longer content that starts at
                // the same place.
                endTag = false;
            }
            else
            {
                std::string tagName = content;
                std::string tagAttributes;
                if (!isComment && !isCData && !instruction)
                {
                    const size_t split = content.find_first_of(" \t\r\n");
                    if (split != std::string::npos)
                    {
                        tagName = content.substr(0, split);
                        size_t a = split;
                        while (a < content.size() && IsSpace(content[a]))
                            ++a;
                        tagAttributes = content.substr(a);
                    }
                }

                if (isCData)
                {
                    current->isCData = true;
                    // CDATA and comments are appended to the element being read, so several
                    // sections join in order; they leave textStart alone.
                    current->cdata += content;
                }
                else if (isComment)
                    current->comment += content;
                else if (instruction)
                    current->instruction = content;
                else if (!endTag)
                {
                    // The new element would sit at depth current->depth + 1, so elements down to
                    // MAX_DEPTH itself are accepted.
                    if (current->depth >= MAX_DEPTH)
                    {
                        LOG_MSG(LOG_ERROR, "XML: elements nested deeper than %d levels\n", MAX_DEPTH);
                        return -1;
                    }
                    stXMLItem item(tagName, current);
                    item.attributes = tagAttributes;
                    // current moves to the stored copy, never to the local item, which dies at the
                    // end of this block.
                    stXMLItem* stored = current->AddChild(item);
                    // A self-closing element has no text, and the enclosing element's text start
                    // is dropped too, so only leaves keep text.
                    if (selfClosing)
                        textStart = unset;
                    else
                    {
                        current = stored;
                        textStart = tagEnd + 1;
                    }
                }
                else
                {
                    if (!current->parent)
                    {
                        LOG_MSG(LOG_ERROR, "XML: End TAG without Begin TAG!\n");
                        return -1;
                    }
                    if (!EqualsNoCase(tagName, current->name))
                    {
                        LOG_MSG(LOG_ERROR, "XML: Error\n");
                        return -1;
                    }
                    // textStart is unset once a child has been opened and closed, so an element
                    // with children gets no text. A leaf takes everything between its tags,
                    // including comments and CDATA sections as written.
                    if (textStart != unset)
                    {
                        // Up to the "<" of "</".
                        const long textEnd = tagStart - 2;
                        current->text = textEnd > textStart
                            ? text.substr(static_cast<size_t>(textStart), static_cast<size_t>(textEnd - textStart))
                            : std::string();
                        textStart = unset;
                    }
                    current = current->parent;
                }

                tagStart = unset;
                tagEnd = unset;
                bang = false;
                instruction = false;
                endTag = false;
            }
        }

        if (!removed)
            ++i;
    }
    text.resize(static_cast<size_t>(i));

    // An element still open at the end fails the parse; the tree built so far stays under the
    // root.
    if (current != &root)
    {
        LOG_MSG(LOG_ERROR, "XML: Unexpected end of file\n");
        return -1;
    }
    return 0;
}
