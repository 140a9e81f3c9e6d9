/*
 * Runtime compilation for the registry (CODatabase). Programs built from source and headers are
 * owned by program_map_, whose key and handle is the program's own address. Each name expression
 * adds a "__vqrtc_<n>" constant to the program's source, with <n> taken from the process-wide
 * table. After a compile with options finished by RtcCompileOptions, a lowered name is found by
 * loading the build output into a private dynamic module and following the relocation at that
 * constant's address. Every operation holds the registry lock: exclusive when it changes programs
 * or tables, shared for bitcode and log reads.
 */
#include "vqc_rtc.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "utils/log.h"
#include "utils/owners.h"
#include "utils/tool.h"
#include "vqc_co_database.h"
#include "vqc_option.h"
#include "vqc_dev_program.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"
#include "vqc_program.h"

namespace vqc {

namespace {

constexpr int kRtcVersionMajor = 1;
constexpr int kRtcVersionMinor = 0;

// compare clamps the count to the text's length, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool beginsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// For example, index 7 gives "__vqrtc_7"; indices come from the name-expression table.
std::string RtcSymbolName(uint32_t index) { return "__vqrtc_" + std::to_string(index); }

// For example, symbol "__vqrtc_0" and expression "&f<int>" give a new line holding extern "C"
// constexpr auto __vqrtc_0=&f<int>;. The leading newline keeps the declaration off the source's
// last line.
std::string RtcDeclaration(const std::string& symbol, const std::string& expression) {
    return "\nextern \"C\" constexpr auto " + symbol + "=" + expression + ";";
}

// Traces: "&f<int>" has no closing ")" and only loses its "&", giving "f<int>". "g(x)" loses the
// ")" and then everything before the "(", giving "(x". "h)" has no "(", so the erase clears it to
// "".
std::string NormaliseNameExpression(const std::string& expression) {
    std::string text = expression;
    if (!text.empty() && text.back() == ')') {
        text.pop_back();
        text.erase(0, text.find('('));
    }
    if (!text.empty() && text[0] == '&') text.erase(0, 1);
    return text;
}

// A text seen before returns its stored index and leaves the entry untouched, including its
// lowered name. A new index is the table's size, and entries are never removed, so indices run 0,
// 1, 2 in first-seen order.
uint32_t AddNameExpressionEntry(NameExpressionTable& table, const std::string& expression) {
    auto found = table.find(expression);
    if (found != table.end()) return std::get<2>(found->second);
    const auto index = static_cast<uint32_t>(table.size());
    table.emplace(expression, std::make_tuple(NormaliseNameExpression(expression), std::string(), index));
    return index;
}

// insert returns the existing node for a duplicate, so the same text always yields the same stable
// pointer.
const char* LoweredNameStore::Intern(const std::string& name) { return names_.insert(name).first->c_str(); }

// The defines are appended first and "-I." is put in front afterwards. So {"-O2"} becomes {"-I.",
// "-O2", "-D__TOVUCC_RTC__", "-D__TOVUCC_VER_MAJOR__=1", "-D__TOVUCC_VER_MINOR__=0", ...},
// followed by the architecture and "--static-var-no-mangle".
void AddOptionsForRtc(std::vector<std::string>& options, const std::unordered_map<int, std::string>& devices,
                      int currentDevice) {
    options.push_back("-D__TOVUCC_RTC__");
    options.push_back("-D__TOVUCC_VER_MAJOR__=" + std::to_string(kRtcVersionMajor));
    options.push_back("-D__TOVUCC_VER_MINOR__=" + std::to_string(kRtcVersionMinor));
    options.insert(options.begin(), "-I.");

    bool archGiven = false;
    for (const std::string& option : options) {
        // Any option starting with the prefix counts, with or without "=", so a caller's own
        // architecture choice always wins.
        if (beginsWith(option, "--offload-arch")) {
            archGiven = true;
            break;
        }
    }
    // Device ids need not run 0..n-1: only an id the table holds names an
    // architecture.
    auto current = devices.find(currentDevice);
    if (!archGiven && current != devices.end()) {
        const std::string& arch = current->second;
        // Only "vorta1004" is renamed; any other architecture name passes through unchanged.
        options.push_back("--offload-arch=" + (arch == "vorta1004" ? std::string("vorta1000") : arch));
    }
    options.push_back("--static-var-no-mangle");
}

// The caller's list is taken by value, changed in place and returned.
std::vector<std::string> RtcCompileOptions(std::vector<std::string> options,
                                           const std::unordered_map<int, std::string>& devices, int currentDevice,
                                           const std::string& includeDir, const char* zephPath, const char* tovuPath) {
    // Trim, filter and rewrite run before the runtime-compile additions below, so the options
    // added here are never filtered or rewritten.
    TrimOptions(options);
    FilterOptions(options, filteredRtcCompilerOptions);
    TransformOptions(options);
    AddOptionsForRtc(options, devices, currentDevice);
    if (!includeDir.empty()) options.push_back("-I" + includeDir);
    // ZEPH_PATH takes precedence over TOVU_PATH, and only one of the two include directories is
    // ever added.
    if (zephPath != nullptr)
        options.push_back("-I" + std::string(zephPath) + "/include");
    else if (tovuPath != nullptr)
        options.push_back("-I" + std::string(tovuPath) + "/tools/lomavrent/include");
    return options;
}

// __cxa_demangle returns a malloc'd buffer or null. MallocPtr frees it when status is nonzero, and
// release hands it to the caller only on status 0.
char* Demangle(const char* name) {
    if (name == nullptr) return nullptr;
    int status = 0;
    MallocPtr<char> text(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 ? text.release() : nullptr;
}

// For example, "--offload-arch=vorta1000" gives "vorta1000" and "-O2" gives "". Only the first "="
// splits, so "a=b=c" gives "b=c".
std::string GetValueOf(const std::string& option) {
    size_t equals = option.find('=');
    return equals == std::string::npos ? std::string() : option.substr(equals + 1);
}

// Trace: "void ns::k<int>(float)" loses "void ", giving "ns::k<int>(float)". The first of "(<" is
// the "<" at index 5, and the matching ">" at index 9 cuts it to "ns::k<int>". A nested
// "a<b<c>>(x)" gives "a<b<c>>".
std::string HandleMangledName(const std::string& name) {
    const MallocPtr<char> demangled(Demangle(name.c_str()));
    if (demangled == nullptr) return name;
    std::string text(demangled.get());

    // An empty result marks a kernel-descriptor name rather than a kernel.
    if (text.find(".kd") != std::string::npos) return std::string();
    if (beginsWith(text, "void ")) text.erase(0, 5);

    size_t cut = text.find_first_of("(<");
    if (cut == std::string::npos) return text;
    if (text[cut] == '(') return text.substr(0, cut);
    // The ">" that closes this "<"; the scan stops at the end of the text.
    size_t depth = 0;
    for (size_t i = cut; i < text.size(); ++i) {
        if (text[i] == '<') {
            ++depth;
        } else if (text[i] == '>' && --depth == 0) {
            return text.substr(0, i + 1);
        }
    }
    // Reached only when the "<" is never closed.
    return text;
}

}  // namespace vqc

// ---- The registry's runtime-compilation operations ----

namespace vqc {

namespace {

// By value: the enumerators' own names.
constexpr const char* kRtcResultNames[] = {
    "VQCRTC_RESULT_SUCCESS",
    "VQCRTC_RESULT_ERROR_OUT_OF_MEMORY",
    "VQCRTC_RESULT_ERROR_PROGRAM_CREATION_FAILURE",
    "VQCRTC_RESULT_ERROR_INVALID_INPUT",
    "VQCRTC_RESULT_ERROR_INVALID_PROGRAM",
    "VQCRTC_RESULT_ERROR_INVALID_OPTION",
    "VQCRTC_RESULT_ERROR_COMPILATION",
    "VQCRTC_RESULT_ERROR_BUILTIN_OPERATION_FAILURE",
    "VQCRTC_RESULT_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION",
    "VQCRTC_RESULT_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION",
    "VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID",
    "VQCRTC_RESULT_ERROR_INTERNAL_ERROR",
};

constexpr int kSupportedArchs[] = {500, 1100};

}  // namespace

// The result indexes the name table directly, so the table's order must match the enum's values.
// There are 12 names: 11 gives the internal-error name, while 12 or any negative value logs and
// returns null.
const char* CODatabase::RtcGetErrorString(long long result) {
    if (result < 0 || result >= static_cast<long long>(sizeof(kRtcResultNames) / sizeof(kRtcResultNames[0]))) {
        VQC_LOG_ERR("Invalid VQRTC error code: %d \n", static_cast<int>(result));
        return nullptr;
    }
    return kRtcResultNames[result];
}

vqcrtc_result_t CODatabase::RtcVersion(int* major, int* minor) {
    if (major == nullptr || minor == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    *major = kRtcVersionMajor;
    *minor = kRtcVersionMinor;
    return VQCRTC_RESULT_SUCCESS;
}

// The count is the length of kSupportedArchs, currently 2.
vqcrtc_result_t CODatabase::RtcGetNumSupportedArchs(int* numArchs) {
    if (numArchs == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    *numArchs = static_cast<int>(sizeof(kSupportedArchs) / sizeof(kSupportedArchs[0]));
    return VQCRTC_RESULT_SUCCESS;
}

// Copies every entry in table order. The caller's buffer must hold as many ints as
// RtcGetNumSupportedArchs reports.
vqcrtc_result_t CODatabase::RtcGetSupportedArchs(int* supportArchs) {
    if (supportArchs == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    for (size_t i = 0; i < sizeof(kSupportedArchs) / sizeof(kSupportedArchs[0]); ++i)
        supportArchs[i] = kSupportedArchs[i];
    return VQCRTC_RESULT_SUCCESS;
}

// The locked entry point. Callers that already hold the lock exclusively use the unlocked form
// below.
uint32_t CODatabase::AddNameExpression(const std::string& nameExpression) {
    RegistryWriteLock lock(mutex_);
    return AddNameExpressionWithoutLock(nameExpression);
}

uint32_t CODatabase::AddNameExpressionWithoutLock(const std::string& nameExpression) {
    return AddNameExpressionEntry(nameExpression_, nameExpression);
}

}  // namespace vqc

// ---- Runtime-compilation programs ----

namespace vqc {

void RtcProgramDeleter::operator()(Program* program) const { delete program; }

// The caller holds the registry lock. A handle never created, or already destroyed, gives null.
Program* CODatabase::findRtcProgramWithoutLock(vqrtcProgram_t prog) const {
    auto found = program_map_.find(prog);
    return found == program_map_.end() ? nullptr : found->second.get();
}

vqcrtc_result_t CODatabase::RtcCreateProgram(vqrtcProgram_t* prog, const char* src, const char* name, int numHeaders,
                                             const char* const* headers, const char* const* includeNames) {
    RegistryWriteLock lock(mutex_);
    // A null handle pointer is reported as an invalid program before any other input is checked.
    if (prog == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    // headers and includeNames may be null only when numHeaders is 0; a negative count is refused.
    if (numHeaders < 0 || src == nullptr || (numHeaders > 0 && (headers == nullptr || includeNames == nullptr)))
        return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    for (int i = 0; i < numHeaders; ++i) {
        if (headers[i] == nullptr || includeNames[i] == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    }

    // The file name is derived from the given name. Null or "" gives "default_program", "dir/"
    // gives "dir/default_program", and "k.cu" stays "k.cu".
    const std::string given = name != nullptr ? name : "";
    std::string fileName = given;
    if (given.empty())
        fileName = "default_program";
    else if (given.back() == '/')
        fileName += "default_program";
    // When a name is given, each include name is prefixed with GetFileAbsolutePath(name) and "/".
    // Without a name, the include names stay as passed.
    const std::string headerDir = given.empty() ? std::string() : GetFileAbsolutePath(given);
    std::vector<std::string> headerTexts;
    std::vector<std::string> headerNames;
    headerTexts.reserve(static_cast<size_t>(numHeaders));
    headerNames.reserve(static_cast<size_t>(numHeaders));
    for (int i = 0; i < numHeaders; ++i) {
        headerTexts.emplace_back(headers[i]);
        headerNames.push_back(headerDir.empty() ? std::string(includeNames[i]) : headerDir + "/" + includeNames[i]);
    }
    // Owned from here with the registry's deleter, so a throw before the table takes the program
    // still frees it.
    std::unique_ptr<Program, RtcProgramDeleter> program(
        new Program(fileName, src, TOVU, headerTexts, headerNames, buildProgram_));
    // Built from the raw given name, which may be empty. RtcCompileProgram later adds this path as
    // an include directory.
    program->setDefaultHeaderfilePath(genPathByCurrentPathAndFilePath(given));

    // The variable may still name a live program: that one goes.
    auto old = program_map_.find(*prog);
    // Erasing destroys that program through RtcProgramDeleter, so any other copy of its handle
    // becomes unknown.
    if (old != program_map_.end()) program_map_.erase(old);
    // The handle is the program's address, so two live programs never share one.
    auto handle = reinterpret_cast<vqrtcProgram_t>(program.get());
    program_map_.emplace(handle, std::move(program));
    *prog = handle;
    VQC_LOG_INFO("RTC: Create Program Success\n");
    return VQCRTC_RESULT_SUCCESS;
}

// Held exclusively throughout: the program's source and symbols change, and
// the table grows (through the unlocked form: the lock is not re-entrant).
vqcrtc_result_t CODatabase::RtcAddNameExpression(vqrtcProgram_t prog, const char* name_expression) {
    // A null expression is refused before the lock is taken.
    if (name_expression == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    RegistryWriteLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    auto& symbols = program->GetRelocationSymbol();
    const std::string text(name_expression);
    // Repeating an expression for the same program adds nothing, since its constant is already in
    // the source.
    if (symbols.count(text) != 0) return VQCRTC_RESULT_SUCCESS;
    // Another program that adds the same text reuses its table index, so both declare the same
    // symbol name.
    std::string symbol = RtcSymbolName(AddNameExpressionWithoutLock(text));
    const std::string declaration = RtcDeclaration(symbol, text);
    symbols.emplace(text, std::move(symbol));
    // The declaration must be in the source before RtcCompileProgram, or the build holds no
    // constant to resolve later.
    program->AppendToSource(declaration);
    return VQCRTC_RESULT_SUCCESS;
}

vqcrtc_result_t CODatabase::RtcCompileProgram(vqrtcProgram_t prog, int numOptions, const char* const* options) {
    RegistryWriteLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    std::vector<std::string> copied;
    // A false result from CopyOptions returns invalid input before the program is touched.
    if (!CopyOptions(numOptions, options, copied)) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    const std::vector<std::string> list =
        RtcCompileOptions(std::move(copied), deviceList_, currentDeviceId_, program->GetDefaultHeaderfilePath(),
                          getenv("ZEPH_PATH"), getenv("TOVU_PATH"));
    // The build targets the current device's name. A device program for that name is added first,
    // in the program's language.
    const std::string arch = CurrentDeviceNameWithoutLock();
    program->AddDeviceProgram(arch, program->GetLanguage());
    // On failure the program's log can still be read through RtcGetProgramLog.
    if (!program->Build(arch, list)) return VQCRTC_RESULT_ERROR_COMPILATION;
    VQC_LOG_INFO("RTC: Compile Program Success\n");
    return VQCRTC_RESULT_SUCCESS;
}

vqcrtc_result_t CODatabase::RtcGetBitcodeSize(vqrtcProgram_t prog, size_t* bitcodeSizeRet) {
    RegistryReadLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    // The handle is checked before the output pointer, so a bad handle reports invalid program
    // even when the output is null.
    if (bitcodeSizeRet == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    *bitcodeSizeRet = program->GetDevProgramBitcodeSize(CurrentDeviceNameWithoutLock());
    VQC_LOG_INFO("RTC: Get Bitcode Size Success\n");
    return VQCRTC_RESULT_SUCCESS;
}

vqcrtc_result_t CODatabase::RtcGetBitcode(vqrtcProgram_t prog, char* bitcode) {
    RegistryReadLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    if (bitcode == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    const std::string arch = CurrentDeviceNameWithoutLock();
    const char* bytes = program->GetDevProgramBitcode(arch);
    const size_t size = program->GetDevProgramBitcodeSize(arch);
    // With no bitcode nothing is copied and the call still succeeds. The buffer must hold the size
    // RtcGetBitcodeSize reported.
    if (bytes != nullptr && size != 0) memcpy(bitcode, bytes, size);
    VQC_LOG_INFO("RTC: Get Bitcode Success\n");
    return VQCRTC_RESULT_SUCCESS;
}

vqcrtc_result_t CODatabase::RtcGetProgramLogSize(vqrtcProgram_t prog, size_t* logSizeRet) {
    RegistryReadLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    if (logSizeRet == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    const std::string arch = CurrentDeviceNameWithoutLock();
    *logSizeRet = (program->GetDevProgramLog(arch) != nullptr ? program->GetDevProgramLogSize(arch) : 0) + 1;
    return VQCRTC_RESULT_SUCCESS;
}

vqcrtc_result_t CODatabase::RtcGetProgramLog(vqrtcProgram_t prog, char* log) {
    RegistryReadLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    if (log == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    const std::string arch = CurrentDeviceNameWithoutLock();
    const char* text = program->GetDevProgramLog(arch);
    const size_t size = text != nullptr ? program->GetDevProgramLogSize(arch) : 0;
    if (size != 0) memcpy(log, text, size);
    // The buffer must hold the size from RtcGetProgramLogSize, which is the log plus its NUL.
    log[size] = '\0';
    return VQCRTC_RESULT_SUCCESS;
}

// Held exclusively throughout: the table's entry is written, and the
// bitcode's build runs with the lock already held.
vqcrtc_result_t CODatabase::RtcGetLoweredName(vqrtcProgram_t prog, const char* name_expression,
                                              const char** lowered_name) {
    if (name_expression == nullptr || lowered_name == nullptr) return VQCRTC_RESULT_ERROR_INVALID_INPUT;
    RegistryWriteLock lock(mutex_);
    Program* program = findRtcProgramWithoutLock(prog);
    if (program == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    const std::string text(name_expression);
    auto& symbols = program->GetRelocationSymbol();
    auto symbol = symbols.find(text);
    auto entry = nameExpression_.find(text);
    // Both entries are needed: the program's own symbol, added by RtcAddNameExpression, and the
    // table entry. An expression added only to another program fails here.
    if (symbol == symbols.end() || entry == nameExpression_.end()) return VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID;
    std::string result;
    // *this is passed so that a bitcode build can call the registry's unlocked build while this
    // lock is held.
    if (!program->GetLoweredNames(CurrentDeviceNameWithoutLock(), symbol->second, result, *this))
        return VQCRTC_RESULT_ERROR_COMPILATION;
    // The caller reads the store's copy, which no later request changes.
    const char* stored = loweredNames_.Intern(result);
    // The table keeps the latest lowered name for this text, whichever program asked.
    std::get<1>(entry->second) = result;
    *lowered_name = stored;
    return VQCRTC_RESULT_SUCCESS;
}

vqcrtc_result_t CODatabase::RtcDestroyProgram(vqrtcProgram_t* prog) {
    RegistryWriteLock lock(mutex_);
    if (prog == nullptr) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    auto found = program_map_.find(*prog);
    if (found == program_map_.end()) return VQCRTC_RESULT_ERROR_INVALID_PROGRAM;
    program_map_.erase(found);
    *prog = nullptr;
    VQC_LOG_INFO("RTC: Destroy Program Success\n");
    return VQCRTC_RESULT_SUCCESS;
}

}  // namespace vqc

// ---- Lowered names ----

namespace vqc {

bool Program::GetLoweredNames(const std::string& deviceName, const std::string& symbol, std::string& result,
                              CODatabase& registry) {
    // With no device program for this name, the caller reports a compilation error.
    DevProgram* device = GetDevProgram(deviceName);
    if (device == nullptr) {
        VQC_LOG_ERR("GetLoweredNames: no build for %s\n", deviceName.c_str());
        return false;
    }
    return device->GetLoweredNames(symbol, result, registry);
}

bool DevProgram::GetLoweredNames(const std::string& symbol, std::string& result, CODatabase& registry) {
    const char* data = GetData();
    const size_t size = GetDataSize();
    if (data == nullptr || size == 0) {
        VQC_LOG_ERR("GetLoweredNames: %s has no build output\n", moduleName_.c_str());
        return false;
    }
    // A module of our own, serving this build's architecture as device 0,
    // destroyed with everything it loaded on every return.
    DynamicCodeObject module(std::unordered_map<int, std::string>{{0, moduleName_}});
    vqcDataType type = vqcDataUnknown;
    size_t objectSize = 0;
    // GetDataType classifies the output. Executables and fat binaries are staged as they are,
    // while bitcode is first built into a fat binary.
    if (build_.GetDataType(data, size, type, objectSize) != VQC_STATUS_SUCCESS) return false;
    if (type == vqcDataTypeDeviceExecutable || type == vqcDataTypeFatbinary) {
        if (!module.ModuleSaveImage(data, size)) return false;
    } else if (type == vqcDataTypeBitcode) {
        void* fatBinary = nullptr;
        size_t fatBinarySize = 0;
        // The unlocked build is used because RtcGetLoweredName already holds the registry lock
        // exclusively.
        if (registry.BuildProgramWithoutLock(data, nullptr, vqcDataTypeBitcode, &fatBinary, &fatBinarySize, 0, nullptr,
                                             nullptr, size) != VQC_STATUS_SUCCESS)
            return false;
        // The module stages a copy of its own.
        const MallocPtr<void> built(fatBinary);
        if (!module.ModuleSaveImage(built.get(), fatBinarySize)) return false;
    } else {
        VQC_LOG_ERR("GetLoweredNames: build output of type %d\n", static_cast<int>(type));
        return false;
    }
    // The key starts as the module's own handle, and ModuleLoad can update it through the pointer.
    VQmod_st* key = module.handle();
    if (module.ModuleLoad(&key, false) != VQC_STATUS_SUCCESS) return false;
    std::string name;
    // Device 0 is the id the module was given for this build's architecture.
    if (module.ModuleGetRelocationKernelName(name, symbol, key, 0) != VQC_STATUS_SUCCESS) return false;
    result = std::move(name);
    return true;
}

vqc_status_t DynamicCodeObject::ModuleGetRelocationKernelName(std::string& name, const std::string& symbol,
                                                              VQmod_st* module, int deviceId) {
    FatBinaryInfo* info = nullptr;
    vqc_status_t status = GetFatbinaryInfo(info, module);
    if (status != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("ModuleGetRelocationKernelName input module:%p is invalid\n", static_cast<void*>(module));
        return status;
    }
    FatBinaryDeviceInfo* device = nullptr;
    status = info->GetFatbinDevInfo(deviceId, device);
    if (status != VQC_STATUS_SUCCESS) return status;

    size_t address = 0;
    // The address found here is the offset of the "__vqrtc_" constant declared for the expression.
    if (!device->GetSymbolOffsetBySymbolName(address, symbol)) {
        VQC_LOG_ERR("ModuleGetRelocationKernelName getSymbolOffsetBySymbolName error, symbolName=%s \n",
                    symbol.c_str());
        return VQC_STATUS_ERROR_INVALID_SYMBOL;
    }
    // The first relocation at the constant's address, sections and entries
    // in index order.
    size_t sections = 0;
    // When the section count cannot be read, no sections are searched and the call ends in
    // INVALID_SYMBOL.
    if (!device->GetRelocationSectionCount(sections)) sections = 0;
    for (size_t s = 0; s < sections; ++s) {
        size_t entries = 0;
        if (!device->GetRelocationEntryCount(entries, s)) continue;
        for (size_t e = 0; e < entries; ++e) {
            RelocationEntry entry;
            // Only a relocation at the constant's own address counts. Its addend is then looked up
            // as a symbol offset, and that symbol's name is the result.
            if (!device->GetRelocationEntryValue(entry, e, s) || entry.offset != address) continue;
            if (!device->GetSymbolNameBySymbolOffset(name, entry.addend)) {
                VQC_LOG_ERR("ModuleGetRelocationKernelName getSymbolNameBySymbolOffset error, addend=%llu\n",
                            static_cast<unsigned long long>(entry.addend));
                return VQC_STATUS_ERROR_INVALID_SYMBOL;
            }
            return VQC_STATUS_SUCCESS;
        }
    }
    // No relocation matched the constant's address.
    return VQC_STATUS_ERROR_INVALID_SYMBOL;
}

}  // namespace vqc
