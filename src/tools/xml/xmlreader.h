// Reader of the server's own XML dialect (the configuration file format).
//
// The dialect looks like XML but is simpler: no entities (a backslash makes the
// next character literal, "\n", "\r" and "\t" stand for control characters),
// only leaf elements have text, texts are kept exactly as written, attributes
// are stored as one raw text, and comments, CDATA sections and processing
// instructions are stored on the element that encloses them.
#ifndef VORN_TOOLS_XML_XMLREADER_H
#define VORN_TOOLS_XML_XMLREADER_H

#include <memory>
#include <string>
#include <vector>

class stXMLItem;

// The children of an element, in document order; owns them.
using stXMLList = std::vector<std::unique_ptr<stXMLItem>>;

// One element of a document.
class stXMLItem
{
public:
    stXMLItem();
    stXMLItem(const std::string& name, stXMLItem* parent);
    stXMLItem(const std::string& name, const std::string& text, stXMLItem* parent);
    stXMLItem(const stXMLItem& other);
    virtual ~stXMLItem();

    // Deep copy of every field and of the whole subtree; inside the copy every
    // child points to the copy that holds it. Assigning an element to itself
    // or from one of its own descendants is safe.
    stXMLItem& operator=(const stXMLItem& other);

    // Stores a deep copy of `child` as the last child and returns the stored
    // copy; `child` gets this element as parent and the depth below it.
    stXMLItem* AddChild(stXMLItem& child);
    bool HasChildren() const;
    int GetChildCount() const;
    // Null when index is out of range.
    stXMLItem* GetChild(int index) const;
    // First direct child whose name equals `name`, ASCII letters folded; null
    // when there is none.
    stXMLItem* FindChild(const std::string& name) const;
    // Back to the state of a new element, children deleted.
    void Clear();

    int depth;
    stXMLItem* parent;  // not owned; null for a root
    std::string name;
    std::string text;         // raw text of a leaf element
    std::string cdata;        // every CDATA section inside, concatenated
    std::string comment;      // every comment inside, concatenated
    std::string instruction;  // the last processing instruction inside
    std::string attributes;   // raw attribute text of the start tag
    bool isCData;
    stXMLList children;
};

class stXMLReader
{
public:
    // Deepest element a document may hold (top-level elements are at depth
    // 1); a deeper one fails the parse. Copying and deleting a tree recurse
    // once per level, so the cap keeps a hostile file from exhausting the
    // stack.
    enum { MAX_DEPTH = 256 };

    stXMLReader();
    virtual ~stXMLReader();

    // The nameless root; the document's top-level elements are its children.
    stXMLItem* GetRoot();

    // Reads a whole file and parses it: 0 on success, -1 when the file cannot
    // be opened or read or its parse fails (read and parse errors are logged).
    int ReadFile(const std::string& path);

    // Parses `text` (escape processing edits it in place) into a new tree
    // under the root: 0 on success, -1 on the first error, which is logged
    // (an element nested deeper than MAX_DEPTH is one).
    int Parse(std::string& text);

private:
    std::string buffer;
    stXMLItem root;
};

#endif
