// stVornConfig: the server's one configuration object.
//
// main creates it, points g_config at it and loads the configuration file;
// from then on every thread reads it without a lock, and nothing changes it
// until it is deleted at shutdown. Every accessor looks up a direct child of
// one section by a fixed name (ASCII letters folded) and answers the element's
// raw text, or a default.
#ifndef VORN_TOOLS_CONFIG_H
#define VORN_TOOLS_CONFIG_H

#include <string>

#include "tools/xml/xmlreader.h"

enum NetworkIndex
{
    NETWORK_GLOBAL = 0,  // the global "parameters" (parameters only)
    NETWORK_MSN = 1,
    NETWORK_AIM = 2,
    NETWORK_ICQ = 3,
    NETWORK_YAHOO = 4
};

enum ConfigParameter
{
    PARAM_PREFIXES = 0,
    PARAM_CUSTOMNICKS = 1,
    PARAM_COLORIZE = 2,
    PARAM_SERVER = 3,
    PARAM_ALLOWUNDERLAYERVORNFLOW = 4
};

enum ConfigMessage
{
    MSG_UNREADABLE = 0,
    MSG_UNKNOWNKEY = 1,
    MSG_UNKNOWNCIPHER = 2,
    MSG_INVALID = 3,
    MSG_TAKEOVER = 4,
    MSG_BANNER_OUT = 5,
    MSG_BANNER_IN = 6,
    MSG_FIRST_BANNER_OUT = 7,
    MSG_FIRST_BANNER_IN = 8
};

enum ConfigPrefix
{
    PREFIX_RSA = 0,
    PREFIX_DH = 1,
    PREFIX_NOVORN = 2,
    PREFIX_TAKEOVER = 3,
    PREFIX_UNKNOWN = 4
};

enum ConfigColor
{
    COLOR_RSA = 0,
    COLOR_DH = 1,
    COLOR_UNENCRYPTED = 2
};

enum ServiceMode
{
    MODE_DIRECT = 0,
    MODE_SOCKS4 = 1,
    MODE_SOCKS5 = 2,
    MODE_HTTP = 3
};

enum LogTargetKind
{
    LOG_TARGET_NONE = 0,
    LOG_TARGET_CONSOLE = 1,  // standard output
    LOG_TARGET_FILE = 2      // a file appended to
};

// One place a log line goes to.
struct LogTarget
{
    int kind = LOG_TARGET_NONE;
    std::string path;  // file targets only
};

class stVornConfig
{
public:
    stVornConfig();
    // Clears g_config when it points here, so that lines logged afterwards go
    // to standard output instead of through a deleted object.
    virtual ~stVornConfig();

    stVornConfig(const stVornConfig&) = delete;
    stVornConfig& operator=(const stVornConfig&) = delete;

    // Loads a configuration file (null: "vorn.conf"); false, logged, when it
    // cannot be read or parsed or lacks "vorn-config" or its "messages".
    bool Load(const char* path);

    // The index-th "service" of a network (NETWORK_MSN..NETWORK_YAHOO): its
    // mode (ServiceMode), bind address and port. False past the last one.
    bool GetService(int network, int index, int* mode, std::string* bind, unsigned short* port) const;
    // The text of a parameter of the global (NETWORK_GLOBAL) or a network's
    // "parameters", even when empty; defaultValue ("" for null) when missing.
    std::string GetParameter(int scope, int key, const char* defaultValue) const;
    // A parameter as a flag: "yes", "y", "on" (any case) or a non-zero number
    // are true; a missing or empty one is defaultValue.
    bool GetBoolParameter(int scope, int key, bool defaultValue) const;
    std::string GetMessage(int which) const;
    std::string GetPrefix(int which) const;
    // A colour as 0xRRGGBB from "#RRGGBB".
    int GetColor(int which) const;
    // The next target of a level: call with *index 0, then again with the same
    // index until it answers false.
    bool GetLogTarget(int level, int* index, LogTarget* target) const;

private:
    void ResetSections();

    stXMLItem document;  // copy of the file's "vorn-config" element

    // Sections inside document, null when missing.
    stXMLItem* logs;
    stXMLItem* errorLog;
    stXMLItem* debugLog;
    stXMLItem* infoLog;
    stXMLItem* messageHeaderLog;
    stXMLItem* messageDataLog;
    stXMLItem* colors;
    stXMLItem* messages;
    stXMLItem* prefixes;
    stXMLItem* globalParameters;
    stXMLItem* msnParameters;
    stXMLItem* msnServices;
    stXMLItem* aimParameters;
    stXMLItem* aimServices;
    stXMLItem* yahooParameters;
    stXMLItem* yahooServices;
    stXMLItem* icqParameters;
    stXMLItem* icqServices;
};

// The process-wide configuration; null before main creates it and after it is
// deleted.
extern stVornConfig* g_config;

#endif
