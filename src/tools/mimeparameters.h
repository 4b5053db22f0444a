// A parameter list "value;name=value;name=value" split into its leading value
// and a table of named parameters, and written back as text. Separators inside
// quotes or inside (), <> or [] do not count. Names and values keep exactly the
// bytes between the separators: nothing is trimmed, quotes stay, no escapes.
#ifndef VORN_TOOLS_MIMEPARAMETERS_H
#define VORN_TOOLS_MIMEPARAMETERS_H

#include <string>
#include <unordered_map>

class stMimeParameters
{
public:
    typedef std::unordered_map<std::string, std::string> ParameterMap;

    // Stores text (empty for null) and parses it.
    explicit stMimeParameters(const char* text);
    explicit stMimeParameters(const std::string& text);
    virtual ~stMimeParameters();

    // Rebuilds the leading value and the parameters from the stored text.
    void Parse();
    // Rebuilds the stored text from the value and the parameters; the
    // parameters follow in the table's own order.
    void Rebuild();

    std::string GetValue() const;
    // Sets the leading value (empty for null).
    void SetValue(const char* value);
    void SetValue(const std::string& value);
    // Rebuild, then the stored text.
    std::string GetText();

    // The parameter's value; "" when absent. A null name is the empty name.
    std::string GetParameter(const char* name) const;
    std::string GetParameter(const std::string& name) const;
    // Sets the parameter, adding it when absent; a null value removes it.
    // A null name is the empty name.
    void SetParameter(const char* name, const char* value);
    void SetParameter(const std::string& name, const char* value);
    void SetParameter(const std::string& name, const std::string& value);

private:
    std::string text;
    std::string value;
    ParameterMap paramMap;
};

#endif
