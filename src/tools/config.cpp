/*
 * Reads the server's XML configuration file and answers lookups into it. Load copies the file's
 * "vorn-config" element into document and points the section members at its children. Each
 * accessor maps an enum value to a fixed element name through the tables below, indexed by that
 * value, then reads the child's raw text. An index outside a table gives a null name, which
 * ChildText turns into a missing element and so into the default. The tables must therefore stay
 * in the order of the enums in config.h.
 */
#include "tools/config.h"

#include <cstdlib>

#include "tools/log.h"
#include "tools/text.h"

// Set by main once the object exists; the destructor clears it again.
stVornConfig* g_config = nullptr;

namespace
{

// Indexed by ConfigParameter: PARAM_SERVER (3) reads the child named "server".
const char* const kParameterNames[] = {"prefixes", "customnicks", "colorize", "server",
                                       "allowunderlayervornflow"};
// Indexed by ConfigMessage, so MSG_TAKEOVER (4) reads "takeover".
const char* const kMessageNames[] = {"unreadable", "unknownkey", "unknowncipher", "invalid", "takeover",
                                     "banner_out", "banner_in", "first_banner_out", "first_banner_in"};
// Indexed by ConfigPrefix.
const char* const kPrefixNames[] = {"rsa", "dh", "novorn", "takeover", "unknown"};
// Indexed by ConfigColor; kColorDefaults holds each colour's default at the same index.
const char* const kColorNames[] = {"rsa", "dh", "unencrypted"};
const int kColorDefaults[] = {0x00DF00, 0x0000DF, 0xDF0000};

template <size_t N>
const char* NameOf(const char* const (&names)[N], int which)
{
    // A bounds-checked lookup: with five parameter names, key 5 or -1 gives null rather than
    // reading past the table.
    return (which >= 0 && static_cast<size_t>(which) < N) ? names[which] : nullptr;
}

// The text of a section's child, or null when either is missing.
const std::string* ChildText(const stXMLItem* section, const char* name)
{
    if (!section || !name)
        return nullptr;
    const stXMLItem* item = section->FindChild(name);
    // The answer points into the element it was found in, so it lives only as long as that tree.
    return item ? &item->text : nullptr;
}

// atoi's reading: leading white space, an optional sign, decimal digits.
int AtoI(const std::string& text)
{
    // Text that does not start with a number reads as 0, and the digits stop at the first other
    // character: "8080x" gives 8080.
    return static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

} // namespace

stVornConfig::stVornConfig()
{
    // Every section pointer starts null, so the accessors answer their defaults until Load
    // succeeds.
    ResetSections();
}

stVornConfig::~stVornConfig()
{
    // Only the object g_config designates clears it; deleting any other instance leaves the global
    // alone.
    if (g_config == this)
        g_config = nullptr;
}

void stVornConfig::ResetSections()
{
    // All eighteen section pointers, so that none still points into a document that Load replaces.
    logs = errorLog = debugLog = infoLog = messageHeaderLog = messageDataLog = nullptr;
    colors = messages = prefixes = globalParameters = nullptr;
    msnParameters = msnServices = aimParameters = aimServices = nullptr;
    yahooParameters = yahooServices = icqParameters = icqServices = nullptr;
}

bool stVornConfig::Load(const char* path)
{
    const std::string file = path ? path : "vorn.conf";
    stXMLReader reader;
    if (reader.ReadFile(file) != 0)
    {
        // A failed read returns before ResetSections, leaving any earlier configuration in place.
        LOG_MSG(LOG_ERROR, "XML: unable to open '%s'\n", file.c_str());
        return false;
    }
    const stXMLItem* top = reader.GetRoot()->FindChild("vorn-config");
    if (!top)
    {
        LOG_MSG(LOG_ERROR, "XML: unable to find section 'vorn-config'\n");
        return false;
    }

    ResetSections();
    // From here on, every section pointer points into this copy, not into the reader's tree.
    document = *top;
    // The reader and its tree die with this call.
    document.parent = nullptr;

    // Ties a network's section name to the two members it fills.
    struct Network
    {
        const char* name;
        stXMLItem** services;
        stXMLItem** parameters;
    };
    const Network networks[] = {{"msn", &msnServices, &msnParameters},
                                {"aim", &aimServices, &aimParameters},
                                {"icq", &icqServices, &icqParameters},
                                {"yahoo", &yahooServices, &yahooParameters}};
    for (const Network& n : networks)
    {
        // A missing network section leaves both pointers null, and GetService then answers false
        // for that network.
        if (const stXMLItem* section = document.FindChild(n.name))
        {
            *n.services = section->FindChild("services");
            *n.parameters = section->FindChild("parameters");
        }
    }
    logs = document.FindChild("logs");
    if (logs)
    {
        infoLog = logs->FindChild("info");
        errorLog = logs->FindChild("error");
        debugLog = logs->FindChild("debug");
        messageHeaderLog = logs->FindChild("message_header");
        messageDataLog = logs->FindChild("message_data");
    }
    messages = document.FindChild("messages");
    prefixes = document.FindChild("prefixes");
    colors = document.FindChild("colors");
    globalParameters = document.FindChild("parameters");

    // The other sections are optional. This failure comes after the pointers were rebound, so the
    // object holds the new file's sections even though Load answers false.
    if (!messages)
    {
        LOG_MSG(LOG_ERROR, "XML: unable to find section 'vorn-config -> messages'\n");
        return false;
    }
    return true;
}

bool stVornConfig::GetService(int network, int index, int* mode, std::string* bind, unsigned short* port) const
{
    const stXMLItem* services = nullptr;
    // NETWORK_GLOBAL has no services, so it falls to the default case and answers false.
    switch (network)
    {
    case NETWORK_MSN: services = msnServices; break;
    case NETWORK_AIM: services = aimServices; break;
    case NETWORK_ICQ: services = icqServices; break;
    case NETWORK_YAHOO: services = yahooServices; break;
    default: return false;
    }
    if (!services)
        return false;
    // Children are taken by position. A child of another name at that position answers false, just
    // as the end of the list does, so enumerating callers stop there.
    const stXMLItem* service = services->GetChild(index);
    if (!service || !EqualsNoCase(service->name, "service"))
        return false;

    // A missing or unrecognised mode text stays direct.
    int serviceMode = MODE_DIRECT;
    if (const std::string* text = ChildText(service, "mode"))
    {
        if (EqualsNoCase(*text, "SOCKS4"))
            serviceMode = MODE_SOCKS4;
        else if (EqualsNoCase(*text, "SOCKS5"))
            serviceMode = MODE_SOCKS5;
        else if (EqualsNoCase(*text, "HTTP"))
            serviceMode = MODE_HTTP;
    }
    const std::string* bindText = ChildText(service, "bind");
    const std::string* portText = ChildText(service, "port");
    // Each output is written only when its pointer is given.
    if (mode)
        *mode = serviceMode;
    if (bind)
        *bind = bindText ? *bindText : "0.0.0.0";
    if (port)
        *port = portText ? static_cast<unsigned short>(AtoI(*portText)) : 0;
    return true;
}

std::string stVornConfig::GetParameter(int scope, int key, const char* defaultValue) const
{
    const stXMLItem* section = nullptr;
    switch (scope)
    {
    case NETWORK_GLOBAL: section = globalParameters; break;
    case NETWORK_MSN: section = msnParameters; break;
    case NETWORK_AIM: section = aimParameters; break;
    case NETWORK_ICQ: section = icqParameters; break;
    case NETWORK_YAHOO: section = yahooParameters; break;
    default: break;
    }
    // An unknown scope or key leaves section or name null, which lands on the default. A present
    // but empty element returns "" rather than the default.
    if (const std::string* text = ChildText(section, NameOf(kParameterNames, key)))
        return *text;
    return defaultValue ? defaultValue : "";
}

bool stVornConfig::GetBoolParameter(int scope, int key, bool defaultValue) const
{
    // A null default makes a missing element read as "", so missing and empty both give
    // defaultValue.
    const std::string text = GetParameter(scope, key, nullptr);
    if (text.empty())
        return defaultValue;
    if (EqualsNoCase(text, "yes") || EqualsNoCase(text, "y") || EqualsNoCase(text, "on"))
        return true;
    // Any other text is read as a number: "2" is true, while "no" and "true" are both false.
    return AtoI(text) != 0;
}

std::string stVornConfig::GetMessage(int which) const
{
    // Empty when the message is missing; a successful Load guarantees that the messages section
    // itself exists.
    const std::string* text = ChildText(messages, NameOf(kMessageNames, which));
    return text ? *text : std::string();
}

std::string stVornConfig::GetPrefix(int which) const
{
    const std::string* text = ChildText(prefixes, NameOf(kPrefixNames, which));
    return text ? *text : std::string();
}

int stVornConfig::GetColor(int which) const
{
    if (!colors)
        return 0;
    const char* name = NameOf(kColorNames, which);
    // The default applies only to a known index; an unknown one falls back to 0.
    const int fallback = name ? kColorDefaults[which] : 0;
    const std::string* text = ChildText(colors, name);
    // A value that does not start with '#' gives the default colour rather than an error.
    if (!text || text->empty() || (*text)[0] != '#')
        return fallback;
    // The digits after '#' are read by HexToUInt64 and cut to 32 bits.
    return static_cast<int>(static_cast<uint32_t>(HexToUInt64(text->substr(1))));
}

bool stVornConfig::GetLogTarget(int level, int* index, LogTarget* target) const
{
    if (!logs)
    {
        // Without a "logs" section every line goes once to standard output.
        const bool first = (*index == 0);
        // The index advances on every call, so index 0 yields the console and the next call
        // answers false.
        ++*index;
        if (first)
        {
            target->kind = LOG_TARGET_CONSOLE;
            target->path.clear();
        }
        return first;
    }
    const stXMLItem* element = nullptr;
    switch (level)
    {
    case LOG_INFO: element = infoLog; break;
    case LOG_ERROR: element = errorLog; break;
    case LOG_DEBUG: element = debugLog; break;
    case LOG_MESSAGE_HEADER: element = messageHeaderLog; break;
    case LOG_MESSAGE_DATA: element = messageDataLog; break;
    default: break;
    }
    // A level with no element in the logs section, or an unknown level, has no targets at all.
    if (!element)
        return false;
    // The post-increment moves the caller to the next child for its following call.
    const stXMLItem* child = element->GetChild((*index)++);
    if (!child)
        return false;
    target->path.clear();
    if (EqualsNoCase(child->name, "console"))
        target->kind = LOG_TARGET_CONSOLE;
    else if (EqualsNoCase(child->name, "file"))
    {
        target->kind = LOG_TARGET_FILE;
        target->path = child->text;
    }
    else
        target->kind = LOG_TARGET_NONE;
    return true;
}
