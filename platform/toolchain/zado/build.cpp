/*
 * Builds device code by running the LLVM tools on files in the work folder, each named by temp.
 * run picks a route by output kind. gatherBitcode compiles sources and links everything into one
 * module. buildObject lowers that module to host machine code, finds its kernels, adds
 * descriptors, a metadata note and the embedded bitcode, then stamps the device machine number.
 * buildExecutable links such objects into a shared image, and the fat-binary route chains all
 * three. Every step reports through error and returns false, so the first failure ends the route.
 */
#include "build.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "arch.h"
#include "bundle.h"
#include "elf_file.h"
#include "ir_module.h"
#include "kernels.h"
#include "process.h"
#include "signature.h"

namespace zado {

namespace {

// The host's block: its ELF machine number, its triple (clang is always
// told the target, so a driver built for one host makes that host's code
// whatever machine it runs on), its flags for clang and for the code
// generator. Calls to functions defined elsewhere (the device runtime's) go
// through the GOT, never a PLT: clang's -fno-plt marks them nonlazybind.
#if defined(__x86_64__)
constexpr uint16_t kHostMachine = 62;
// buildObject requires the linked module's triple to start with this prefix and then either end or
// continue with '-'.
constexpr const char* kHostArchPrefix = "x86_64";
constexpr const char* kHostTriple = "x86_64-pc-linux-gnu";
// Frames live on the stack in full (no red zone), so their sizes are the
// private memory a kernel needs.
const std::vector<std::string> kTargetFlags = {"-mno-red-zone"};
const std::vector<std::string> kCodegenFlags;
#elif defined(__aarch64__)
constexpr uint16_t kHostMachine = 183;
constexpr const char* kHostArchPrefix = "aarch64";
constexpr const char* kHostTriple = "aarch64-unknown-linux-gnu";
const std::vector<std::string> kTargetFlags;
// AArch64's code generator honours nonlazybind only when asked, and only in
// its selection DAG: at -O0 the global and the fast instruction selectors
// would make PLT calls (and the linker a .got.plt) regardless.
const std::vector<std::string> kCodegenFlags = {"-aarch64-enable-nonlazybind", "-global-isel=0", "-fast-isel=0"};
#else
#error "the device code stand-in supports x86_64 and aarch64 hosts"
#endif

// Note types and owner name of the notes that metadataAssembly writes: the metadata note always,
// the version note only for code-object version 2.
constexpr uint32_t kMetadataNoteType = 32;
constexpr uint32_t kVersionNoteType = 1;
constexpr const char* kNoteName = "QUORV";

// The ABI-version byte for a code-object version.
uint8_t abiVersionByte(int codeObjectVersion) { return codeObjectVersion == 4 ? 2 : codeObjectVersion == 3 ? 1 : 0; }

// Kernel names become symbols in the generated assembly. Only non-empty names made of letters,
// digits, '_', '.' and '$' pass, so a name such as 'k<int>' is refused. The cast to unsigned char
// keeps isalnum defined for bytes above 127.
bool safeSymbol(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$')) return false;
    return true;
}

// The path is spliced between double quotes in an .incbin directive, where a quote, backslash or
// newline would end or alter the string.
bool safePath(const std::string& path) {
    return path.find_first_of("\"\\\n") == std::string::npos;
}

// The size of each function's own stack frame, from the code generator's
// .stack_sizes sections: each belongs (through sh_link) to the section of one
// function and holds its address and a ULEB128 size.
std::map<std::string, uint64_t> stackSizes(const ElfFile& elf) {
    // Maps function names to frame sizes; a section that cannot be decoded or tied to exactly one
    // function is skipped, not reported.
    std::map<std::string, uint64_t> sizes;
    std::vector<ElfFile::Symbol> symbols;
    if (!elf.symbols(symbols)) return sizes;
    for (const ElfFile::Section& s : elf.sections()) {
        if (s.name != ".stack_sizes") continue;
        std::string_view data = elf.contents(s);
        // The first 8 bytes are the function's address, and only the first entry is read, since
        // -function-sections gives each function its own record. Fewer than 9 bytes cannot hold an
        // address plus one size byte.
        if (data.size() < 9) continue;
        uint64_t value = 0;
        unsigned shift = 0;
        size_t at = 8;
        bool done = false;
        // ULEB128 packs seven bits per byte, low group first, until a byte without the high bit;
        // e.g. bytes 0x90 0x01 give 0x10 + (1 << 7) = 144. The shift limit stops endless
        // continuation bytes.
        while (at < data.size() && shift < 64) {
            uint8_t byte = static_cast<uint8_t>(data[at++]);
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            shift += 7;
            if (!(byte & 0x80)) {
                done = true;
                break;
            }
        }
        if (!done) continue;
        const ElfFile::Symbol* owner = nullptr;
        int count = 0;
        // The owner is the function symbol defined in the section this one links to; with zero or
        // several such symbols the size is not recorded.
        for (const ElfFile::Symbol& sym : symbols) {
            if (sym.type == kSymbolFunc && sym.shndx == s.link) {
                owner = &sym;
                ++count;
            }
        }
        if (count == 1) sizes[owner->name] = value;
    }
    return sizes;
}

// Emits .byte lines of at most 16 lowercase hex bytes; e.g. 20 bytes give one line of 16 and one
// of 4, and empty input emits nothing.
void appendBytes(std::string& out, std::string_view bytes) {
    static const char* const kHex = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); i += 16) {
        out += "\t.byte ";
        for (size_t j = i; j < bytes.size() && j < i + 16; ++j) {
            if (j != i) out += ",";
            unsigned char b = static_cast<unsigned char>(bytes[j]);
            out += "0x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        out += "\n";
    }
}

// One ELF note: name size (6, the name plus its NUL), descriptor size, type, the name padded to 4
// bytes, then the descriptor. The padding after the descriptor comes from the next .p2align 2.
void appendNote(std::string& out, uint32_t type, std::string_view descriptor) {
    out += "\t.p2align 2\n";
    out += "\t.long " + std::to_string(strlen(kNoteName) + 1) + "\n";
    out += "\t.long " + std::to_string(descriptor.size()) + "\n";
    out += "\t.long " + std::to_string(type) + "\n";
    out += std::string("\t.asciz \"") + kNoteName + "\"\n";
    out += "\t.p2align 2\n";
    appendBytes(out, descriptor);
}

// Kernel descriptors in .rodata, the metadata note in .note and the linked
// bitcode in .llvmbc, as assembly for llvm-mc.
std::string metadataAssembly(const std::vector<Kernel>& kernels, const std::string& metadata,
                             const std::string& bitcodePath, int codeObjectVersion) {
    std::string s;
    s += "\t.section .rodata,\"a\",@progbits\n";
    for (const Kernel& k : kernels) {
        const std::string kd = "\"" + k.name + ".kd\"";
        const std::string fn = "\"" + k.name + "\"";
        // Each descriptor is a 64-aligned object named '<kernel>.kd'; the fields below add up to
        // 16+8+8+4+8+4+4+4+4+4 = 64, matching its .size.
        s += "\t.p2align 6\n";
        s += "\t.globl " + kd + "\n";
        s += "\t.protected " + kd + "\n";
        s += "\t.type " + kd + ",@object\n";
        s += "\t.size " + kd + ",64\n";
        s += kd + ":\n";
        s += "\t.zero 16\n";                       // reserved0
        // A difference of labels in two sections, which the assembler leaves as a relocation for
        // the linker to resolve.
        s += "\t.quad " + fn + " - " + kd + "\n";  // kernel_code_entry_byte_offset
        s += "\t.quad 0\n";                        // dynamic_parallelism_polling_addr
        s += "\t.long 0\n";                        // dp_info
        s += "\t.zero 8\n";                        // reserved1
        s += "\t.long 0\n";                        // compute_pgm_rsrc3
        s += "\t.long 0\n";                        // compute_pgm_rsrc1
        s += "\t.long " + std::to_string(descriptorRsrc2(k)) + "\n";
        s += "\t.long " + std::to_string(descriptorStregSetup(k)) + "\n";
        s += "\t.long 0\n";                        // comp_resource_limits
        // Kernels bind locally, so the descriptor's entry offset is fixed at link time.
        s += "\t.protected " + fn + "\n";
    }
    s += "\t.section .note,\"a\",@note\n";
    appendNote(s, kMetadataNoteType, metadata);
    // Only code-object version 2 gets the second note, whose 8-byte descriptor holds two 4-byte
    // fields.
    if (codeObjectVersion == 2) {
        std::string version(8, '\0');
        putLE(version, 0, 2, 4);
        putLE(version, 4, 0, 4);
        appendNote(s, kVersionNoteType, version);
    }
    // Pads the last note's descriptor to the 4-byte boundary notes need.
    s += "\t.p2align 2\n";
    // The 'e' flag marks the section SHF_EXCLUDE; .incbin copies the whole bitcode file.
    s += "\t.section .llvmbc,\"e\",@progbits\n";
    s += "\t.incbin \"" + bitcodePath + "\"\n";
    return s;
}

// lld records "Linker: <vendor> LLD x.y.z"; the code object carries
// "Linker: LLD x.y.z".
bool normaliseComment(ElfFile& elf) {
    // Walks the NUL-separated strings. Each one that begins 'Linker: ' and contains 'LLD ' keeps
    // only what follows 'LLD ', so 'Linker: <vendor> LLD 17.0.6' becomes 'Linker: LLD 17.0.6'.
    // Other strings are kept, empty ones are dropped, and every kept string ends with a NUL.
    const ElfFile::Section* comment = elf.find(".comment");
    if (!comment) {
        error("the linker wrote no .comment section");
        return false;
    }
    std::string_view data = elf.contents(*comment);
    std::string rebuilt;
    bool found = false;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string_view::npos) end = data.size();
        std::string text(data.substr(start, end - start));
        size_t lld = text.find("LLD ");
        if (text.compare(0, 8, "Linker: ") == 0 && lld != std::string::npos) {
            text = "Linker: LLD " + text.substr(lld + 4);
            found = true;
        }
        if (!text.empty()) {
            rebuilt += text;
            rebuilt.push_back('\0');
        }
        start = end + 1;
    }
    if (!found) {
        error("the linker recorded no version in .comment");
        return false;
    }
    if (!elf.shrinkSection(comment->index, rebuilt)) {
        error("cannot rewrite .comment");
        return false;
    }
    return true;
}

// The OpenCL calling conventions stand for the C convention on a CPU, and
// not every backend takes them by name (AArch64's refuses them): the code
// generator gets the module with the C convention in their place. Strings
// and comments of the IR are left as they are.
std::string withCCallingConvention(const std::string& ir) {
    // Removes 'spir_kernel ' and 'spir_func ' (trailing space included) where a space or tab
    // precedes them, so 'define spir_kernel void @k(' becomes 'define void @k('. Quoted strings
    // are copied to their closing quote and ';' comments to the end of the line, untouched.
    static const char* const kConventions[] = {"spir_kernel ", "spir_func "};
    std::string out;
    out.reserve(ir.size());
    size_t i = 0;
    while (i < ir.size()) {
        char c = ir[i];
        if (c == '"' || c == ';') {
            size_t end = ir.find(c == '"' ? '"' : '\n', i + 1);
            // An unclosed string, or a comment on the last line, runs to the end of the text; the
            // newline after a comment is not consumed here.
            end = end == std::string::npos ? ir.size() : end + (c == '"' ? 1 : 0);
            out.append(ir, i, end - i);
            i = end;
            continue;
        }
        // Only a word after a space or tab counts, so '@spir_func' or a keyword at the very start
        // is left alone.
        bool wordStart = i > 0 && (ir[i - 1] == ' ' || ir[i - 1] == '\t');
        bool dropped = false;
        for (const char* convention : kConventions) {
            size_t length = strlen(convention);
            if (wordStart && ir.compare(i, length, convention) == 0) {
                i += length;
                dropped = true;
                break;
            }
        }
        if (!dropped) out.push_back(ir[i++]);
    }
    return out;
}

}  // namespace

// Every call advances counter_, so names never repeat within one Builder, even across stems: two
// calls give e.g. 'code<n>.o' and 'code<n+1>.o'.
std::string Builder::temp(const std::string& stem, const std::string& extension) {
    return work_.file(stem + std::to_string(counter_++) + extension);
}

bool Builder::readInput(const std::string& path, std::string& bytes) {
    if (!readFile(path, bytes)) {
        error("cannot read input file '%s': %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Compiles one source into bitcode and, beside it, a module that records
// its kernels' parameters as the source declares them (see signature.h),
// read from a second, unoptimised compile with debug information.
bool Builder::compileSource(const std::string& path, std::vector<std::string>& modulePaths) {
    std::vector<std::string> language;
    // OpenCL is compiled as 'cl'. Anything else is compiled as C++17 without exceptions, RTTI or
    // thread-safe statics, with the prelude force-included and its folder made a system include
    // folder.
    if (o_.language == Language::OpenCL) {
        language = {"-x", "cl"};
    } else {
        // Takes the folder part of the prelude path, e.g. '/t/include/tovu_runtime.h' gives
        // '/t/include'; a path without '/' is kept whole.
        std::string includeDir = tools_.prelude.substr(0, tools_.prelude.rfind('/'));
        language = {"-x", "c++", "-std=c++17", "-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics",
                    "-isystem", includeDir, "-include", tools_.prelude};
    }
    // Argument order: clang and target, language, output kind, optimisation level (-O2 when none
    // is given), fixed flags, host flags, the caller's source flags, then input and output.
    auto command = [&](const std::vector<std::string>& output, const std::string& optLevel,
                       const std::vector<std::string>& last) {
        std::vector<std::string> args{tools_.clang, std::string("--target=") + kHostTriple};
        args.insert(args.end(), language.begin(), language.end());
        args.insert(args.end(), output.begin(), output.end());
        args.insert(args.end(), {optLevel, "-fno-discard-value-names", "-fPIC", "-fno-plt", "-fno-unwind-tables",
                                 "-fno-asynchronous-unwind-tables"});
        args.insert(args.end(), kTargetFlags.begin(), kTargetFlags.end());
        args.insert(args.end(), o_.sourceFlags.begin(), o_.sourceFlags.end());
        args.insert(args.end(), last.begin(), last.end());
        return args;
    };

    std::string bitcodePath = temp("source", ".bc");
    if (!runTool(command({"-emit-llvm", "-c"}, o_.optLevel.empty() ? "-O2" : o_.optLevel, {path, "-o", bitcodePath})))
        return false;
    modulePaths.push_back(bitcodePath);

    // Its warnings were shown by the compile above.
    std::string declaredPath = temp("declared", ".ll");
    // This .ll is parsed only for the declared parameter types and never joins the link.
    if (!runTool(command({"-emit-llvm", "-S"}, "-O0", {"-g", "-w", path, "-o", declaredPath}))) return false;
    std::string text, why;
    IrModule declared;
    if (!readFile(declaredPath, text) || !declared.parse(text, why)) {
        error("cannot read the parameters of the kernels of '%s': %s", path.c_str(), why.c_str());
        return false;
    }
    Signatures signatures = declaredSignatures(declared);
    // With no signatures, only the optimised bitcode joins the link.
    if (signatures.empty()) return true;
    std::string recordPath = temp("signatures", ".ll");
    if (!writeFile(recordPath, signatureModule(declared, signatures))) {
        error("cannot write into the work folder %s", work_.path().c_str());
        return false;
    }
    // Linked with the bitcode, so buildObject can read the records back from the linked module
    // through recordedSignatures.
    modulePaths.push_back(recordPath);
    return true;
}

bool Builder::linkBitcode(const std::vector<std::string>& inputs, std::string& linkedPath) {
    linkedPath = temp("linked", ".bc");
    std::vector<std::string> args{tools_.llvmLink};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-o", linkedPath});
    return runTool(args);
}

// Sources are compiled (on the source routes only), bitcode is taken as it
// is; everything is linked into one module.
bool Builder::gatherBitcode(std::string& linkedPath) {
    // Input order is kept; a source adds its bitcode and, after it, any signature module.
    std::vector<std::string> bitcode;
    for (const std::string& input : o_.inputs) {
        std::string bytes;
        if (!readInput(input, bytes)) return false;
        // Bitcode is accepted on every route. Other inputs are an error unless compileSources is
        // set, and ELF files are refused before clang sees them.
        if (isBitcode(bytes)) {
            bitcode.push_back(input);
        } else if (!o_.compileSources) {
            error("'%s' is not LLVM bitcode", input.c_str());
            return false;
        } else if (bytes.size() >= 4 && memcmp(bytes.data(), "\x7f" "ELF", 4) == 0) {
            error("'%s' is an ELF file, not source", input.c_str());
            return false;
        } else {
            if (!compileSource(input, bitcode)) return false;
        }
    }
    return linkBitcode(bitcode, linkedPath);
}

bool Builder::buildObject(const std::string& linkedPath, std::string& objectBytes) {
    std::string irPath = temp("linked", ".ll");
    // Disassembled because IrModule parses IR text.
    if (!runTool({tools_.llvmDis, linkedPath, "-o", irPath})) return false;
    std::string irText, why;
    if (!readFile(irPath, irText)) {
        error("cannot read %s", irPath.c_str());
        return false;
    }
    IrModule module;
    if (!module.parse(irText, why)) {
        error("cannot analyse the linked module: %s", why.c_str());
        return false;
    }
    // On an x86_64 host, 'x86_64-pc-linux-gnu' and plain 'x86_64' pass, while 'x86_64h-apple' or
    // an empty triple fail.
    if (module.triple.compare(0, strlen(kHostArchPrefix), kHostArchPrefix) != 0 ||
        (module.triple.size() > strlen(kHostArchPrefix) && module.triple[strlen(kHostArchPrefix)] != '-')) {
        error("the bitcode targets '%s'; device code is generated for %s", module.triple.c_str(), kHostArchPrefix);
        return false;
    }

    // The code generator's input: the linked module, or its text with the C
    // calling convention in place of the OpenCL ones.
    std::string codegenInput = linkedPath;
    // A .ll is written only when a convention was removed; otherwise llc reads the linked bitcode
    // as is.
    std::string lowered = withCCallingConvention(irText);
    if (lowered != irText) {
        codegenInput = temp("lowered", ".ll");
        if (!writeFile(codegenInput, lowered)) {
            error("cannot write into the work folder %s", work_.path().c_str());
            return false;
        }
    }

    std::string codePath = temp("code", ".o");
    // llc takes only -O0 to -O3, so the size levels and an empty level become -O2.
    std::string optLevel = o_.optLevel.empty() || o_.optLevel == "-Os" || o_.optLevel == "-Oz" ? "-O2" : o_.optLevel;
    // -function-sections gives each function the section its .stack_sizes record links to, which
    // stackSizes depends on; the PIC model matches the -fPIC compile.
    std::vector<std::string> llc{tools_.llc, optLevel, "-filetype=obj", "-relocation-model=pic",
                                 "-function-sections", "-data-sections", "-stack-size-section"};
    llc.insert(llc.end(), kCodegenFlags.begin(), kCodegenFlags.end());
    llc.insert(llc.end(), o_.codegenFlags.begin(), o_.codegenFlags.end());
    llc.insert(llc.end(), {codegenInput, "-o", codePath});
    if (!runTool(llc)) return false;

    std::string codeBytes;
    ElfFile code;
    if (!readFile(codePath, codeBytes) || !code.load(codeBytes, why)) {
        error("cannot read the generated code: %s", why.c_str());
        return false;
    }
    std::vector<Kernel> kernels;
    // Kernels come from the module, frame sizes from the still unstripped code, and parameters
    // from the records compileSource linked in.
    if (!findKernels(module, stackSizes(code), recordedSignatures(module), kernels, why)) {
        error("%s", why.c_str());
        return false;
    }
    for (const Kernel& k : kernels) {
        // Descriptors in the separate metadata object refer to each kernel by name, which a symbol
        // of internal linkage cannot satisfy.
        if (!safeSymbol(k.name)) {
            error("kernel name '%s' cannot be used as a symbol", k.name.c_str());
            return false;
        }
        auto fn = module.functions.find(k.name);
        if (fn != module.functions.end() && fn->second.internal) {
            error("kernel %s must have external linkage", k.name.c_str());
            return false;
        }
    }

    // The code without frame-size records and unwind tables.
    std::string strippedPath = temp("code", ".o");
    // The frame sizes are already read; each relocation section goes with its target, so no
    // relocation points at a removed section.
    if (!runTool({tools_.objcopy, "--remove-section=.stack_sizes", "--remove-section=.rela.stack_sizes",
                  "--remove-section=.eh_frame", "--remove-section=.rela.eh_frame", codePath, strippedPath}))
        return false;

    std::string linked;
    if (!readFile(linkedPath, linked)) {
        error("cannot read %s", linkedPath.c_str());
        return false;
    }
    if (linked.size() > UINT32_MAX) {
        error("the linked bitcode is too large");
        return false;
    }
    std::string bitcodePath = temp("embedded", ".bc");
    std::string metaPath = temp("metadata", ".s");
    std::string metaObject = temp("metadata", ".o");
    // Only the bitcode path is checked, since it alone is written inside the assembly.
    if (!safePath(bitcodePath)) {
        error("the work folder '%s' has characters the assembler cannot take", work_.path().c_str());
        return false;
    }
    if (!writeFile(bitcodePath, wrapBitcode(linked)) ||
        !writeFile(metaPath, metadataAssembly(kernels, packMetadata(kernels), bitcodePath, codeObjectVersion_))) {
        error("cannot write into the work folder %s", work_.path().c_str());
        return false;
    }
    // Assembled for the module's triple, so the metadata object matches the code it is merged
    // with.
    if (!runTool({tools_.llvmMc, "-triple=" + module.triple, "-filetype=obj", metaPath, "-o", metaObject}))
        return false;

    std::string objectPath = temp("device", ".o");
    // A relocatable link merges code and metadata into one object; relocations such as the
    // descriptor's entry offset stay for the final link.
    if (!runTool({tools_.lld, "-r", strippedPath, metaObject, "-o", objectPath})) return false;
    ElfFile object;
    if (!readFile(objectPath, objectBytes) || !object.load(objectBytes, why)) {
        error("cannot read the device object: %s", why.c_str());
        return false;
    }
    // Stamped after lld, which knows only the host machine number; buildExecutable accepts only
    // objects carrying kDeviceMachine.
    object.setMachine(kDeviceMachine);
    object.setAbiVersion(abiVersionByte(codeObjectVersion_));
    objectBytes = object.bytes();
    return true;
}

bool Builder::buildExecutable(const std::vector<std::string>& objects, std::string& executableBytes) {
    std::vector<std::string> args{tools_.lld, "-shared"};
    args.insert(args.end(), o_.linkerFlags.begin(), o_.linkerFlags.end());
    std::string why;
    for (const std::string& bytes : objects) {
        ElfFile elf;
        // Each input must be relocatable and carry the device machine number, as buildObject
        // leaves it. why stays empty when only the type or machine is wrong, and then the message
        // has no colon.
        if (!elf.load(bytes, why) || elf.type() != kElfTypeRelocatable || elf.machine() != kDeviceMachine) {
            error("the input is not a device object%s%s", why.empty() ? "" : ": ", why.c_str());
            return false;
        }
        // The linker knows the stand-in instruction set by its own machine number.
        elf.setMachine(kHostMachine);
        std::string path = temp("input", ".o");
        if (!writeFile(path, elf.bytes())) {
            error("cannot write into the work folder %s", work_.path().c_str());
            return false;
        }
        args.push_back(path);
    }
    std::string outPath = temp("executable", ".so");
    args.insert(args.end(), {"-o", outPath});
    if (!runTool(args)) return false;

    ElfFile exe;
    if (!readFile(outPath, executableBytes) || !exe.load(executableBytes, why)) {
        error("cannot read the linked executable: %s", why.c_str());
        return false;
    }
    // Restamped as device code with this builder's ABI byte before .comment is rewritten.
    exe.setMachine(kDeviceMachine);
    exe.setAbiVersion(abiVersionByte(codeObjectVersion_));
    if (!normaliseComment(exe)) return false;
    executableBytes = exe.bytes();
    return true;
}

bool Builder::run(std::string& result) {
    switch (o_.output) {
    case OutputKind::Bitcode: {
        std::string linkedPath, linked;
        if (!gatherBitcode(linkedPath)) return false;
        // The bitcode output is the linked module passed through wrapBitcode; bitcode above
        // UINT32_MAX bytes is refused.
        if (!readFile(linkedPath, linked) || linked.size() > UINT32_MAX) {
            error("cannot read the linked bitcode");
            return false;
        }
        result = wrapBitcode(linked);
        return true;
    }
    case OutputKind::Object: {
        std::string linkedPath;
        return gatherBitcode(linkedPath) && buildObject(linkedPath, result);
    }
    case OutputKind::Executable: {
        std::vector<std::string> objects;
        for (const std::string& input : o_.inputs) {
            std::string bytes;
            if (!readInput(input, bytes)) return false;
            objects.push_back(bytes);
        }
        return buildExecutable(objects, result);
    }
    case OutputKind::Fatbin: {
        std::string linkedPath, linked, object, executable;
        // One object and one executable are built from all inputs; then that executable and the
        // wrapped bitcode are filed under every architecture.
        if (!gatherBitcode(linkedPath) || !buildObject(linkedPath, object) ||
            !buildExecutable({object}, executable))
            return false;
        if (!readFile(linkedPath, linked) || linked.size() > UINT32_MAX) {
            error("cannot read the linked bitcode");
            return false;
        }
        std::string wrapped = wrapBitcode(linked);
        std::vector<std::string> archs = o_.archs;
        // With no architectures given, every row of the table is used, in table order.
        if (archs.empty())
            for (const ArchRow& row : archTable()) archs.push_back(row.name);
        std::vector<BundleEntry> entries;
        for (const std::string& arch : archs) {
            // The prefix already ends in '-', so the triple has an empty field before the
            // architecture, e.g. 'tovu-pzg-quorv-tovuhca--vorta2000'; the bitcode entry appends
            // '-bc'.
            std::string triple = std::string(triplePrefixOf(arch)) + "-" + arch;
            entries.push_back({triple, executable});
            entries.push_back({triple + "-bc", wrapped});
        }
        result = writeBundle(entries);
        return true;
    }
    // None returns false without an error message.
    case OutputKind::None:
        break;
    }
    return false;
}

}  // namespace zado
