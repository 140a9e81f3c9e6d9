/*
 * Finds the kernels of a parsed IR module, lays out their argument blocks, sizes their shared and
 * private memory, and packs the result as a MessagePack metadata map. kernelNames gathers the
 * kernels, and findKernels builds one Kernel for each. For that it uses layoutArgs for argument
 * offsets, reach for the globals and runtime calls each kernel touches, and PrivateSizes for its
 * deepest call-chain stack use. packMetadata serialises the finished Kernel list, and the two
 * descriptor functions derive bit flags from the same fields, so findKernels has to run before
 * either.
 */
#include "kernels.h"

#include <msgpack.h>

#include <algorithm>
#include <functional>
#include <set>

namespace zado {

namespace {

// These strings are compared for equality with IrAnnotation::text, not as prefixes.
constexpr const char* kKernelAnnotation = "tovu.kernel";
constexpr const char* kLaunchBoundsAnnotation = "tovu.launch_bounds";
constexpr const char* kSharedAnnotation = "tovu.shared";
// Used only when a three-entry reqd_work_group_size multiplies out to zero.
constexpr uint64_t kDefaultMaxBlockSize = 1024;
// Written as .dcompcapab for every kernel, whatever the kernel uses.
constexpr uint64_t kFullCapability = 64;

// Device-runtime entry points that read the block or grid dimensions.
const std::set<std::string> kBlockDimUsers = {
    "__tovu_block_dim",          "_Z12get_local_sizej",  "_Z13get_global_idj",
    "_Z15get_global_sizej",      "_Z23get_enqueued_local_sizej", "_Z20get_global_linear_idv",
    "_Z19get_local_linear_idv",
};
// _Z15get_global_sizej is in both sets, so a kernel that calls it sets both the block and the grid
// flag.
const std::set<std::string> kGridDimUsers = {
    "__tovu_grid_dim", "_Z14get_num_groupsj", "_Z15get_global_sizej",
};

// Rounds up to a multiple of align; 0 and 1 leave the value unchanged. Example: alignUp(13, 8) =
// (13 + 7) / 8 * 8 = 16.
uint64_t alignUp(uint64_t value, uint64_t align) { return align <= 1 ? value : (value + align - 1) / align * align; }

// The metadata node attached to a function under a name, if any.
const std::vector<MdElem>* attached(const IrModule& module, const IrFunction& fn, const char* name) {
    // Null when the function has no attachment of that name; otherwise whatever node() yields for
    // the attached id.
    auto it = fn.attachments.find(name);
    return it == fn.attachments.end() ? nullptr : module.node(it->second);
}

// Non-Int and negative elements are skipped, so the list can come out shorter than the node; a
// null node gives an empty list.
std::vector<uint64_t> intList(const std::vector<MdElem>* node) {
    std::vector<uint64_t> out;
    if (!node) return out;
    for (const MdElem& e : *node)
        if (e.kind == MdElem::Int && e.value >= 0) out.push_back(static_cast<uint64_t>(e.value));
    return out;
}

// An empty result covers a null node, an index past the end and a non-string element alike, and
// callers treat empty as absent.
std::string stringAt(const std::vector<MdElem>* node, size_t i) {
    if (!node || i >= node->size() || (*node)[i].kind != MdElem::String) return std::string();
    return (*node)[i].text;
}

// Spaces are the only separators. For "const volatile", "const" at 0 is followed by ' ' and
// matches; for "constant" the next character is 'a', so the search resumes one past that hit.
bool hasWord(const std::string& text, const char* word) {
    size_t len = std::char_traits<char>::length(word);
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        bool startOk = at == 0 || text[at - 1] == ' ';
        bool endOk = at + len == text.size() || text[at + len] == ' ';
        if (startOk && endOk) return true;
    }
    return false;
}

// "<4 x float>" with a signedness flag -> "float4"; "i32" unsigned -> "uint".
std::string vecTypeName(const std::string& typeText, bool isSigned) {
    std::string element = typeText;
    std::string count;
    // For "<4 x float>" (11 chars), " x " is at 2, so count = substr(1, 1) = "4" and element =
    // substr(5, 5) = "float"; a scalar keeps an empty count.
    if (!typeText.empty() && typeText.front() == '<') {
        size_t x = typeText.find(" x ");
        if (x == std::string::npos || typeText.back() != '>') return std::string();
        count = typeText.substr(1, x - 1);
        element = typeText.substr(x + 3, typeText.size() - x - 4);
    }
    std::string name;
    bool isInt = true;
    if (element == "i8") name = "char";
    else if (element == "i16") name = "short";
    else if (element == "i32") name = "int";
    else if (element == "i64") name = "long";
    else {
        // Floating-point element names pass through as written; any other element gives an empty
        // name, and then no hint is packed.
        isInt = false;
        if (element == "half" || element == "float" || element == "double") name = element;
        else return std::string();
    }
    // Only integer names take the "u": an unsigned <4 x i8> becomes "uchar4", while an unsigned
    // float stays "float".
    if (isInt && !isSigned) name = "u" + name;
    return name + count;
}

// Every function and global reachable from a kernel through its body.
void reach(const IrModule& module, const std::string& root, std::set<std::string>& refs) {
    // Depth-first walk with an explicit stack. refs receives every name found in a visited body,
    // declarations and globals included, but only defined functions are walked, and seen stops
    // cycles. The root enters refs only if some body names it.
    std::vector<std::string> work{root};
    std::set<std::string> seen{root};
    while (!work.empty()) {
        std::string name = work.back();
        work.pop_back();
        auto fn = module.functions.find(name);
        if (fn == module.functions.end()) continue;
        for (const std::string& ref : fn->second.refs) {
            refs.insert(ref);
            auto callee = module.functions.find(ref);
            if (callee != module.functions.end() && callee->second.defined && seen.insert(ref).second)
                work.push_back(ref);
        }
    }
}

// Memoised worst-case stack estimate per function. frames_ is held by reference, so the stack-size
// map must outlive this object.
class PrivateSizes {
public:
    PrivateSizes(const IrModule& module, const std::map<std::string, uint64_t>& frames)
        : module_(module), frames_(frames) {}

    // Own frame plus the deepest chain of calls below; a call back into a
    // function already on the chain adds nothing more.
    uint64_t of(const std::string& name) {
        auto memo = memo_.find(name);
        if (memo != memo_.end()) return memo->second;
        auto fn = module_.functions.find(name);
        // Zero for globals and unknown names (refs mixes them in), for declarations, and for a
        // call that closes a cycle.
        if (fn == module_.functions.end() || !fn->second.defined || onChain_.count(name)) return 0;
        onChain_.insert(name);
        uint64_t deepest = 0;
        for (const std::string& ref : fn->second.refs) {
            // Direct self-calls are skipped so recursion does not add the frame again.
            if (ref == name) continue;
            deepest = std::max(deepest, of(ref));
        }
        onChain_.erase(name);
        auto frame = frames_.find(name);
        // Example: a frame of 32 bytes whose deepest callee chain needs 48 gives 80.
        uint64_t total = (frame == frames_.end() ? 0 : frame->second) + deepest;
        // The memo is kept across calls, so later kernels that share callees reuse these totals.
        memo_[name] = total;
        return total;
    }

private:
    const IrModule& module_;
    const std::map<std::string, uint64_t>& frames_;
    std::map<std::string, uint64_t> memo_;
    std::set<std::string> onChain_;
};

// One argument as the runtime lays it out, before its place is known.
struct ArgShape {
    std::string name;
    uint64_t size = 0;
    uint64_t align = 1;
    bool pointer = false;
    bool isRestrict = false;
    uint64_t pointeeAlign = 1;
};

// The arguments as the code's parameter list passes them: what a module
// without a source record for the kernel has to go by.
bool shapesFromParams(const IrModule& module, const IrFunction& fn, std::vector<ArgShape>& shapes, std::string& why) {
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const IrParam& p = fn.params[i];
        ArgShape shape;
        shape.name = p.name;
        // A byval pointer is laid out as the value it points to, and its "align N" attribute
        // overrides that type's own alignment.
        if (p.byval && p.byvalLayout.ok) {
            shape.size = p.byvalLayout.size;
            shape.align = p.alignAttr ? p.alignAttr : p.byvalLayout.align;
        } else if (p.layout.ok) {
            shape.size = p.layout.size;
            shape.align = p.layout.align;
        } else {
            why = "cannot lay out argument " + std::to_string(i) + " of kernel " + fn.name + " (type " +
                  p.typeText + ")";
            return false;
        }
        // A pointer, unless it is a piece of a struct the host ABI split up.
        shape.pointer = p.layout.isPointer && !p.byval && p.name.find(".coerce") == std::string::npos;
        shape.isRestrict = shape.pointer && p.noalias;
        if (shape.pointer) {
            TypeLayout pointee = module.layoutOf(p.layout.pointee);
            // The pointee alignment comes from "align N" if present, otherwise from the pointee
            // type's layout, and falls back to 1.
            shape.pointeeAlign = p.alignAttr ? p.alignAttr : (pointee.ok ? pointee.align : 1);
        }
        shapes.push_back(shape);
    }
    return true;
}

bool layoutArgs(const IrModule& module, const IrFunction& fn, const Signatures& signatures, Kernel& kernel,
                std::string& why) {
    std::vector<ArgShape> shapes;
    auto record = signatures.find(fn.name);
    // A source record takes precedence over the IR parameter list; a record pointeeAlign of 0
    // becomes 1.
    if (record != signatures.end()) {
        for (const SourceParam& p : record->second)
            shapes.push_back({p.name, p.size, p.align, p.pointer, p.isRestrict, p.pointeeAlign ? p.pointeeAlign : 1});
    } else if (!shapesFromParams(module, fn, shapes, why)) {
        return false;
    }

    const std::vector<MdElem>* addrSpaces = attached(module, fn, "kernel_arg_addr_space");
    const std::vector<MdElem>* access = attached(module, fn, "kernel_arg_access_qual");
    const std::vector<MdElem>* types = attached(module, fn, "kernel_arg_type");
    const std::vector<MdElem>* quals = attached(module, fn, "kernel_arg_type_qual");
    const std::vector<MdElem>* names = attached(module, fn, "kernel_arg_name");
    // OpenCL argument metadata describes the source parameters one to one.
    bool opencl = addrSpaces && addrSpaces->size() == shapes.size();

    uint64_t cursor = 0;
    // maxAlign starts at 8, so the block is at least 8-aligned. Example: an int (4, 4) then a
    // pointer (8, 8) gives offsets 0 and 8, cursor 16, size 16; a lone char gives size 8; no
    // arguments gives size 0.
    uint64_t maxAlign = 8;
    for (size_t i = 0; i < shapes.size(); ++i) {
        const ArgShape& shape = shapes[i];
        KernelArg arg;
        arg.name = shape.name;
        arg.size = shape.size;
        uint64_t align = shape.align;
        bool pointer = shape.pointer;
        arg.passKind = pointer ? "global_buffer" : "by_value";
        arg.isRestrict = shape.isRestrict;
        if (opencl) {
            // A non-integer entry counts as space 0 ("private"); a value outside 0..3 leaves
            // addrSpace empty but is still tested for 3 below.
            int64_t space = (*addrSpaces)[i].kind == MdElem::Int ? (*addrSpaces)[i].value : 0;
            static const char* const kSpaces[] = {"private", "global", "constant", "local"};
            if (space >= 0 && space <= 3) arg.addrSpace = kSpaces[space];
            arg.typeName = stringAt(types, i);
            std::string qual = stringAt(quals, i);
            arg.isConst = hasWord(qual, "const");
            // Under OpenCL the qualifier text replaces the noalias-based restrict flag entirely.
            arg.isRestrict = hasWord(qual, "restrict");
            arg.isVolatile = hasWord(qual, "volatile");
            std::string acc = stringAt(access, i);
            if (acc == "read_only" || acc == "write_only" || acc == "read_write") arg.access = acc;
            std::string sourceName = stringAt(names, i);
            if (!sourceName.empty()) arg.name = sourceName;
            // Any type name starting with "image", such as "image2d_t", is passed as an image.
            if (arg.typeName.compare(0, 5, "image") == 0) {
                arg.passKind = "image";
            } else if (arg.typeName == "sampler_t") {
                arg.passKind = "sampler";
            } else if (pointer && space == 3) {
                arg.passKind = "dynamic_shared_pointer";
            }
        }
        // Only dynamic shared pointers carry a pointee alignment; every other argument keeps the
        // KernelArg default.
        if (arg.passKind == "dynamic_shared_pointer") arg.pointeeAlign = shape.pointeeAlign;
        // A zero alignment is treated as 1 so that alignUp leaves the offset as is.
        if (align == 0) align = 1;
        arg.offset = alignUp(cursor, align);
        cursor = arg.offset + arg.size;
        maxAlign = std::max(maxAlign, align);
        kernel.args.push_back(arg);
    }
    kernel.kernargAlign = maxAlign;
    kernel.kernargSize = alignUp(cursor, maxAlign);
    return true;
}

// A small map writer: the entry count is known before the entries are packed.
struct MapWriter {
    msgpack_packer* pk;
    void key(const std::string& k) {
        msgpack_pack_str(pk, k.size());
        msgpack_pack_str_body(pk, k.data(), k.size());
    }
    void str(const std::string& k, const std::string& v) {
        key(k);
        msgpack_pack_str(pk, v.size());
        msgpack_pack_str_body(pk, v.data(), v.size());
    }
    void uint(const std::string& k, uint64_t v) {
        key(k);
        msgpack_pack_uint64(pk, v);
    }
    void boolean(const std::string& k, bool v) {
        key(k);
        if (v) msgpack_pack_true(pk);
        else msgpack_pack_false(pk);
    }
    void uints(const std::string& k, const std::vector<uint64_t>& v) {
        key(k);
        msgpack_pack_array(pk, v.size());
        for (uint64_t x : v) msgpack_pack_uint64(pk, x);
    }
};

void packArg(msgpack_packer* pk, const KernelArg& arg) {
    // The count must equal the entries written below: size, offset and param_pass every time, plus
    // one for each optional field that is present.
    size_t count = 3 + !arg.name.empty() + !arg.typeName.empty() + (arg.pointeeAlign != 0) +
                   !arg.addrSpace.empty() + !arg.access.empty() + arg.isConst + arg.isRestrict + arg.isVolatile;
    msgpack_pack_map(pk, count);
    MapWriter w{pk};
    if (!arg.name.empty()) w.str(".arg_name", arg.name);
    if (!arg.typeName.empty()) w.str(".arg_type", arg.typeName);
    w.uint(".arg_size_bytes", arg.size);
    w.uint(".arg_offset_bytes", arg.offset);
    w.str(".arg_param_pass", arg.passKind);
    if (arg.pointeeAlign) w.uint(".arg_pointee_align_bytes", arg.pointeeAlign);
    if (!arg.addrSpace.empty()) w.str(".opencl_addrspace", arg.addrSpace);
    if (!arg.access.empty()) w.str(".access", arg.access);
    if (arg.isConst) w.boolean(".is_constant", true);
    if (arg.isRestrict) w.boolean(".is_restrict", true);
    if (arg.isVolatile) w.boolean(".is_volatile", true);
}

}  // namespace

// The set merges annotated targets with defined SPIR kernels, dropping duplicates and sorting by
// name. Annotated targets may have no definition; findKernels rejects those.
std::vector<std::string> kernelNames(const IrModule& module) {
    std::set<std::string> names;
    for (const IrAnnotation& a : module.annotations)
        if (a.text == kKernelAnnotation) names.insert(a.target);
    for (const auto& [name, fn] : module.functions)
        if (fn.spirKernel && fn.defined) names.insert(name);
    return std::vector<std::string>(names.begin(), names.end());
}

bool findKernels(const IrModule& module, const std::map<std::string, uint64_t>& stackSizes,
                 const Signatures& signatures, std::vector<Kernel>& kernels, std::string& why) {
    std::map<std::string, uint64_t> launchBounds;
    std::set<std::string> shared;
    for (const IrAnnotation& a : module.annotations) {
        // Only a positive first argument counts, and a later annotation for the same target
        // replaces an earlier one.
        if (a.text == kLaunchBoundsAnnotation && !a.args.empty() && a.args[0] > 0)
            launchBounds[a.target] = static_cast<uint64_t>(a.args[0]);
        else if (a.text == kSharedAnnotation) shared.insert(a.target);
    }
    // Kernel-scope local variables of OpenCL C: internal, never initialised.
    for (const auto& [name, g] : module.globals) {
        bool internal = std::find(g.keywords.begin(), g.keywords.end(), "internal") != g.keywords.end() ||
                        std::find(g.keywords.begin(), g.keywords.end(), "private") != g.keywords.end();
        // An internal or private global whose initializer is "undef" counts as shared memory even
        // without an annotation.
        if (internal && g.init == "undef") shared.insert(name);
    }

    PrivateSizes privateSizes(module, stackSizes);
    // On failure, kernels holds the kernels finished before the failing one.
    kernels.clear();
    for (const std::string& name : kernelNames(module)) {
        auto fn = module.functions.find(name);
        if (fn == module.functions.end() || !fn->second.defined) {
            why = "kernel " + name + " has no definition";
            return false;
        }
        Kernel k;
        k.name = name;
        if (!layoutArgs(module, fn->second, signatures, k, why)) return false;

        std::set<std::string> refs;
        reach(module, name, refs);
        for (const std::string& ref : refs) {
            if (kBlockDimUsers.count(ref)) k.usesBlockDim = true;
            if (kGridDimUsers.count(ref)) k.usesGridDim = true;
            if (shared.count(ref)) {
                auto g = module.globals.find(ref);
                if (g != module.globals.end()) {
                    TypeLayout layout = module.layoutOf(g->second.typeText);
                    // refs is a set, so each shared global counts once per kernel; sizes are
                    // summed with no padding between them, and unsized types are skipped.
                    if (layout.ok) k.sharedSize += layout.size;
                }
            }
        }
        k.privateSize = privateSizes.of(name);

        k.reqdWorkgroupSize = intList(attached(module, fn->second, "reqd_work_group_size"));
        k.workgroupSizeHint = intList(attached(module, fn->second, "work_group_size_hint"));
        if (const std::vector<MdElem>* hint = attached(module, fn->second, "vec_type_hint")) {
            if (!hint->empty() && (*hint)[0].kind == MdElem::TypedValue) {
                // Only an explicit integer 0 in the second slot means unsigned; a missing or
                // non-integer slot means signed.
                bool isSigned = hint->size() < 2 || (*hint)[1].kind != MdElem::Int || (*hint)[1].value != 0;
                k.vecTypeHint = vecTypeName((*hint)[0].text, isSigned);
            }
        }
        // Launch bounds win over reqd_work_group_size, and without either maxBlockSize keeps the
        // Kernel default. Example: {16, 8, 1} gives 128.
        auto bound = launchBounds.find(name);
        if (bound != launchBounds.end()) {
            k.maxBlockSize = bound->second;
        } else if (k.reqdWorkgroupSize.size() == 3) {
            uint64_t product = 1;
            for (uint64_t d : k.reqdWorkgroupSize) product *= d;
            k.maxBlockSize = product ? product : kDefaultMaxBlockSize;
        }
        kernels.push_back(k);
    }
    return true;
}

std::string packMetadata(const std::vector<Kernel>& kernels) {
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buffer, msgpack_sbuffer_write);
    MapWriter w{&pk};

    // The top-level map has exactly two entries, the version and the kernel array.
    msgpack_pack_map(&pk, 2);
    w.uints("tovuhca.version", {1, 0});
    w.key("tovuhca.kernels");
    msgpack_pack_array(&pk, kernels.size());
    for (const Kernel& k : kernels) {
        // The 12 fields written every time are name, args, kernarg size and align, private and
        // shared size, the two register counts, max block size, uniform loop size, capability and
        // debug buffer size.
        size_t count = 12 + !k.reqdWorkgroupSize.empty() + !k.workgroupSizeHint.empty() + !k.vecTypeHint.empty();
        msgpack_pack_map(&pk, count);
        w.str(".name", k.name);
        w.key(".args");
        msgpack_pack_array(&pk, k.args.size());
        for (const KernelArg& arg : k.args) packArg(&pk, arg);
        w.uint(".kernarg_size_bytes", k.kernargSize);
        w.uint(".kernarg_align_bytes", k.kernargAlign);
        w.uint(".private_memory_size", k.privateSize);
        w.uint(".share_memory_size", k.sharedSize);
        w.uint(".streg_count", 0);
        w.uint(".mtreg_count", 0);
        w.uint(".max_block_size", k.maxBlockSize);
        w.uint(".uniform-loop-size", 0);
        w.uint(".dcompcapab", kFullCapability);
        w.uint(".debug_buffer_size", 0);
        if (!k.reqdWorkgroupSize.empty()) w.uints(".reqd_workgroup_size", k.reqdWorkgroupSize);
        if (!k.workgroupSizeHint.empty()) w.uints(".workgroup_size_hint", k.workgroupSizeHint);
        if (!k.vecTypeHint.empty()) w.str(".vec_type_hint", k.vecTypeHint);
    }
    // The bytes are copied out before the buffer is destroyed.
    std::string out(buffer.data, buffer.size);
    msgpack_sbuffer_destroy(&buffer);
    return out;
}

uint32_t descriptorRsrc2(const Kernel& kernel) {
    // Bit 0 is set exactly when the kernel needs private memory.
    return kernel.privateSize ? 1u : 0u;  // PRIV_SEGM_ON
}

uint32_t descriptorStregSetup(const Kernel& kernel) {
    // Example: a kernel with arguments that reads grid dimensions but not block dimensions gives 8
    // | 256 = 264.
    uint32_t bits = 0;
    if (kernel.kernargSize) bits |= 1u << 3;  // KERNARG_STEM_PTR_ON
    if (kernel.usesGridDim) bits |= 1u << 8;  // GRID_DIM
    if (kernel.usesBlockDim) bits |= 1u << 9; // BLOCK_DIM
    return bits;
}

}  // namespace zado
