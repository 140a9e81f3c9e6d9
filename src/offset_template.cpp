/*
 * Writes the device linker script that keeps a recompiled image's segments at their former
 * addresses, and parses the recompile's page-size option. buildScript joins fixed texts from one
 * Templates object, and fillIn fills their "%llx" and "%s" markers instead of printf; each name is
 * checked before it enters the text. BuildSegmentOffsetScript guards that against allocation
 * failure, and GenerateSegmentOffSetTemplate saves the result, extends the linker arguments and
 * then calls KernelProbeLink.
 */
#include "offset_template.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_kernel_probe.h"

namespace vqc {

namespace {

// ---- The script's fixed texts ----
//
// Outside tools compare these scripts, so the texts stay as they are, byte
// for byte: every template that ends with a line feed begins with a line of
// blanks only; its lines that carry text are padded with blanks to 76
// characters (the last two of the header to 74). The offset line has no line
// feed of its own: the blank line that opens the next template finishes it.

std::string blankLine(size_t blanks) { return std::string(blanks, ' ') + '\n'; }

// text must be no longer than width, since the number of padding blanks is width minus its length.
std::string paddedLine(const char* text, size_t width) {
    std::string line = text;
    line.append(width - line.size(), ' ');
    line += '\n';
    return line;
}

struct Templates {
    const std::string loadHeader = blankLine(49) + paddedLine("SECTIONS{", 76) +
            paddedLine("  PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0));", 74) +
            paddedLine("  . = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;", 74);
    // "%llx" is a marker for fillIn, not a printf conversion. With offset 0x1000 the text after
    // the blank line reads "  . = 0x1000;".
    const std::string loadOffset = blankLine(49) + "  . = 0x%llx;";
    const std::string load1 = blankLine(55) + paddedLine("/*LOAD 1*/", 76) +
            paddedLine("  .note      : { *(.note) }", 76) + paddedLine("  .dynsym    : { *(.dynsym) }", 76) +
            paddedLine("  .gnu.hash  : { *(.gnu.hash) }", 76) + paddedLine("  .hash      : { *(.hash) }", 76) +
            paddedLine("  .dynstr    : { *(.dynstr) }", 76) +
            paddedLine("  .rela.dyn   ALIGN (8)    : { *(.rela.dyn) }", 76) +
            paddedLine("  .rodata                  : { *(.rodata) }", 76);
    const std::string load2 =
            blankLine(55) + paddedLine("/*LOAD 2*/", 76) + paddedLine("  .text       :{ *(.text)*(.text.*) }", 76);
    const std::string load3 = blankLine(55) + paddedLine("/*LOAD 3*/", 76) +
            paddedLine(" .data.rel.ro : { *(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*)", 76) +
            paddedLine("                  *(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*) }", 76) +
            paddedLine(" .dynamic     : { *(.dynamic) }", 76);
    const std::string load4DataHeader = blankLine(43) + paddedLine("  .data       :{", 76);
    const std::string load4BssHeader = blankLine(44) + paddedLine("  .bss   ALIGN (4)          :{", 76);
    // Both "%s" markers take the section name, so ".tdata" gives ".tdata    : { *(.tdata) }".
    const std::string normalWholeSection = blankLine(40) + paddedLine("%s    : { *(%s) }", 76);
};

constexpr const char kLoad4DataGnu[] = "*(.gnu.linkonce.d.*)";
constexpr const char kLoad4DataTail[] = "SORT(CONSTRUCTORS)}";
constexpr const char kLoad4BssTail[] = "}";
constexpr const char kLoadTail[] = "}";

const Templates& templates() {
    static const Templates t;
    return t;
}

// The template with every `marker` replaced by `value`.
std::string fillIn(const std::string& pattern, const char* marker, const std::string& value) {
    // Only the pattern is searched, so a value that contains the marker is not replaced again. The
    // marker must be non-empty, or it would be found at the same place without end.
    const size_t markerSize = strlen(marker);
    std::string out;
    size_t from = 0;
    for (size_t at; (at = pattern.find(marker, from)) != std::string::npos; from = at + markerSize) {
        out.append(pattern, from, at - from);
        out += value;
    }
    out.append(pattern, from, std::string::npos);
    return out;
}

std::string hex(uint64_t value) {
    // Seventeen bytes fit the longest value, 16 lowercase hex digits, plus the terminator. There
    // is no "0x"; the callers add it.
    char text[17];
    snprintf(text, sizeof text, "%" PRIx64, value);
    return text;
}

// A name that can stand in the script without ending the pattern or the
// statement it sits in.
bool isScriptName(const std::string& name) {
    // An empty name passes; each caller skips empty names before checking.
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                c == '.' || c == '$';
        if (!ok) return false;
    }
    return true;
}

bool checkScriptName(const std::string& name) {
    if (isScriptName(name)) return true;
    VQC_LOG_ERR("invalid name in linker script: %s\n", name.c_str());
    return false;
}

// prefix + name + ") " for each non-empty name.
bool appendSymbolList(std::string& text, const char* prefix, const std::vector<std::string>& names) {
    // With prefix "*(.data." and name "foo", this appends "*(.data.foo) ". An invalid name stops
    // it with text partly extended, and buildScript then drops that text.
    for (const std::string& name : names) {
        if (name.empty()) continue;
        if (!checkScriptName(name)) return false;
        text += prefix;
        text += name;
        text += ") ";
    }
    return true;
}

uint64_t valueOf(const std::unordered_map<std::string, uint64_t>& options, const char* key) {
    const auto it = options.find(key);
    return it == options.end() ? 0 : it->second;
}

bool buildScript(const std::unordered_map<std::string, uint64_t>& tempOptions,
                 const std::vector<std::pair<std::string, uint64_t>>& segment4Sections,
                 const std::vector<std::string>& dataSymbolNames, const std::vector<std::string>& bssSymbolNames,
                 uint64_t pageSize, std::string& script) {
    const uint64_t segmentOffset1 = valueOf(tempOptions, "segmentOffset_1");
    const uint64_t segmentOffset4 = valueOf(tempOptions, "segmentOffset_4");
    // Both offsets 0 means no script, and script keeps the empty value BuildSegmentOffsetScript
    // gave it.
    if (segmentOffset1 == 0 && segmentOffset4 == 0) return true;

    const Templates& t = templates();
    // With pageSize 0x10000 this gives "  . = ALIGN(0x10000);". It has no line feed; the blank
    // line that opens load2 or load3 ends it.
    const std::string align = pageSize == 0 ? std::string() : "  . = ALIGN(0x" + hex(pageSize) + ");";
    std::string text = t.loadHeader + fillIn(t.loadOffset, "%llx", hex(segmentOffset1)) + t.load1 + align + t.load2 +
            align + t.load3;

    // Every kept section keeps its distance from the first kept one.
    bool haveBase = false;
    uint64_t base = 0;
    // Example: with S4 = 0x5000, a first kept .data at 0x2000 and .bss at 0x2400, .data goes to
    // 0x5000 and .bss to 0x5400. The subtraction wraps when S4 is below the base.
    for (const auto& [name, address] : segment4Sections) {
        if (address == 0 || name.empty()) continue;
        if (!checkScriptName(name)) return false;
        if (!haveBase) {
            base = address;
            haveBase = true;
        }
        text += fillIn(t.loadOffset, "%llx", hex(segmentOffset4 - base + address));
        // .data and .bss list their symbols' own sections before a catch-all tail. Any other
        // section takes all input sections of its name.
        if (name == ".data") {
            text += t.load4DataHeader;
            if (!appendSymbolList(text, "*(.data.", dataSymbolNames)) return false;
            text += kLoad4DataGnu;
            text += kLoad4DataTail;
        } else if (name == ".bss") {
            text += t.load4BssHeader;
            if (!appendSymbolList(text, "*(.bss.", bssSymbolNames)) return false;
            text += kLoad4BssTail;
        } else {
            text += fillIn(t.normalWholeSection, "%s", name);
        }
    }
    text += kLoadTail;
    // script changes only here, so every false return above leaves it as it was.
    script = std::move(text);
    return true;
}

}  // namespace

bool BuildSegmentOffsetScript(const std::unordered_map<std::string, uint64_t>& tempOptions,
                              const std::vector<std::pair<std::string, uint64_t>>& segment4Sections,
                              const std::vector<std::string>& dataSymbolNames,
                              const std::vector<std::string>& bssSymbolNames, uint64_t pageSize,
                              std::string& script) {
    // Clearing first means a false result, or both offsets 0, leaves script empty.
    script.clear();
    try {
        return buildScript(tempOptions, segment4Sections, dataSymbolNames, bssSymbolNames, pageSize, script);
    } catch (const std::bad_alloc&) {
        VQC_LOG_ERR("failed to allocate memory!\n");
        return false;
    }
}

bool GenerateSegmentOffSetTemplate(const std::unordered_map<std::string, uint64_t>& tempOptions,
                                   const std::vector<std::pair<std::string, uint64_t>>& segment4Sections,
                                   const std::vector<std::string>& dataSymbolNames,
                                   const std::vector<std::string>& bssSymbolNames, std::vector<std::string>& args,
                                   const std::string& folder, uint64_t pageSize) {
    std::string script;
    if (!BuildSegmentOffsetScript(tempOptions, segment4Sections, dataSymbolNames, bssSymbolNames, pageSize, script)) {
        return false;
    }
    if (script.empty()) return true;
    try {
        std::string path = folder + "/offset.lds";
        // An empty folder would put the script at the file system's root.
        if (folder.empty() || !SaveDataToFile(script.data(), script.size(), path.c_str())) {
            VQC_LOG_ERR("save linker script %s failed\n", path.c_str());
            return false;
        }
        std::string option = "-Xtovu-device-linker";
        // After the reserve, the two moves into args cannot reallocate. So an allocation failure
        // comes before args changes, and args either stays as it was or gains both entries.
        args.reserve(args.size() + 2);
        args.push_back(std::move(option));
        args.push_back(std::move(path));
    } catch (const std::bad_alloc&) {
        VQC_LOG_ERR("failed to allocate memory!\n");
        return false;
    }
    // Reached only once args holds both the option and the script's path.
    KernelProbeLink(args, script);
    return true;
}

vqc_status_t ParseRecompilePageSize(const std::string& option, int32_t& pageSize) {
    const size_t equals = option.find('=');
    if (equals != std::string::npos) {
        // The linker reads the number with base detection; no blanks or signs.
        const char* text = option.c_str() + equals + 1;
        const char* textEnd = option.c_str() + option.size();
        // The digit test keeps out the leading blanks and signs that strtoull would accept.
        // Requiring end == textEnd makes the number fill the rest of the option, so "4096k" fails.
        if (text[0] >= '0' && text[0] <= '9') {
            errno = 0;
            char* end = nullptr;
            const unsigned long long value = strtoull(text, &end, 0);
            // value & (value - 1) clears the lowest set bit, so the result is zero only when a
            // single bit is set. For example, 4096 & 4095 = 0, but 4097 & 4096 = 4096.
            const bool powerOfTwo = value != 0 && (value & (value - 1)) == 0;
            if (errno == 0 && end == textEnd && powerOfTwo && value <= INT32_MAX) {
                pageSize = static_cast<int32_t>(value);
                return VQC_STATUS_SUCCESS;
            }
        }
    }
    VQC_LOG_ERR("Recompile page size option is invalid: %s\n", option.c_str());
    return VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID;
}

}  // namespace vqc
