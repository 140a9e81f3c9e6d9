// What the driver needs to know about a linked LLVM module, read from the
// textual IR that llvm-dis prints: the functions with their parameter lists
// and the globals they refer to, the annotations that mark kernels and
// shared variables, the metadata nodes of OpenCL kernels, and the sizes and
// alignments of types under the module's data layout.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zado {

struct TypeLayout {
    bool ok = false;       // the type has a size (false for opaque and function types)
    uint64_t size = 0;     // allocation size in bytes
    uint64_t align = 1;    // ABI alignment in bytes
    uint64_t scalarBits = 0;  // bit width of integer, floating-point and pointer types
    bool isPointer = false;
    std::string pointee;   // the pointee's type text, for typed pointers
};

struct MdElem {
    enum Kind { Int, String, Ref, TypedValue, Null, Other };
    Kind kind = Other;
    int64_t value = 0;  // Int, Ref
    std::string text;   // String; the type of a TypedValue ("<4 x float>" of "<4 x float> undef")
};

struct IrParam {
    std::string typeText;
    std::string name;  // without the '%'; empty when unnamed
    TypeLayout layout;
    bool byval = false;
    TypeLayout byvalLayout;  // the type passed by value behind a byval pointer
    uint64_t alignAttr = 0;  // the parameter's "align N", 0 when absent
    bool noalias = false;
};

// A debug-info declaration in a function body: the address of a variable
// (its pointer type) and the variable's metadata node.
struct IrDeclare {
    std::string storageType;
    unsigned variable = 0;
};

// A specialised metadata node ("!DILocalVariable(name: ..., arg: 1)"): its
// kind and its fields as written.
struct MdSpecial {
    std::string kind;
    std::map<std::string, std::string> fields;
};

struct IrFunction {
    std::string name;
    bool defined = false;
    bool spirKernel = false;  // OpenCL kernel calling convention
    bool internal = false;    // internal or private linkage
    std::vector<IrParam> params;
    std::map<std::string, unsigned> attachments;  // "kernel_arg_type" -> metadata node id
    std::set<std::string> refs;                   // globals and functions named in the body
    std::vector<IrDeclare> declares;              // llvm.dbg.declare calls of the body, in order
};

struct IrGlobal {
    std::string name;
    std::vector<std::string> keywords;  // linkage, visibility and the like, before global/constant
    std::string typeText;
    std::string init;  // the initializer text, empty for declarations
    std::string section;
};

struct IrAnnotation {
    std::string target;  // the annotated global or function
    std::string text;
    std::vector<int64_t> args;
};

class IrModule {
public:
    bool parse(const std::string& text, std::string& why);

    TypeLayout layoutOf(std::string_view typeText) const;
    const std::vector<MdElem>* node(unsigned id) const;
    const MdSpecial* special(unsigned id) const;
    // The operands of a named metadata node ("!name = !{!0, !1}").
    std::vector<unsigned> named(const std::string& name) const;

    std::string triple;
    std::string dataLayout;
    std::map<std::string, IrFunction> functions;
    std::map<std::string, IrGlobal> globals;
    std::vector<IrAnnotation> annotations;

private:
    bool parseType(std::string_view s, size_t& pos, TypeLayout& out, int depth) const;
    TypeLayout namedLayout(const std::string& name, int depth) const;
    uint64_t intAlign(uint64_t bits) const;
    uint64_t floatAlign(uint64_t bits, uint64_t fallback) const;
    uint64_t pointerSize(unsigned addressSpace) const;
    void parseDataLayout(std::string_view text);
    bool parseDefine(std::string_view line, IrFunction& fn, std::string& why) const;
    bool parseParam(std::string_view text, IrParam& param, std::string& why) const;
    void parseGlobal(std::string_view line);
    void parseMetadata(std::string_view line);
    void parseNamedMetadata(std::string_view line);
    void parseDeclare(std::string_view line, IrFunction& fn) const;
    void parseAnnotations();

    std::map<std::string, std::string> namedTypes_;
    std::map<uint64_t, uint64_t> intAlign_;    // bits -> ABI alignment in bytes
    std::map<uint64_t, uint64_t> floatAlign_;  // bits -> ABI alignment in bytes
    std::map<unsigned, uint64_t> pointerSize_; // address space -> size in bytes
    std::map<unsigned, std::vector<MdElem>> metadata_;
    std::map<unsigned, MdSpecial> specials_;
    std::map<std::string, std::vector<unsigned>> named_;
};

}  // namespace zado
