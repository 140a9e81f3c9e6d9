// Reader of one device code object held in memory: checks its versions,
// loads its segments into host memory and turns its symbols, kernel
// descriptors and metadata notes into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/mutex.h"
#include "utils/threadSafety.h"
#include "vqc/vqc_image.h"
#include "vqc/vqc_kernel.h"
#include "vqc_elf_image.h"

namespace vqc {

class MsgpackReader;
struct MsgpackValue;

// Records of one kind, made in blocks that are never grown once made: a
// record keeps its address for the store's life, and the store frees a few
// blocks at once instead of one heap node per record.
template <typename T>
class RecordStore {
public:
    // Room for n more records in one block.
    void reserve(size_t n) {
        if (n != 0 && room() < n) newBlock(n > nextBlockSize() ? n : nextBlockSize());
    }
    template <typename... Args>
    T* make(Args&&... args) {
        if (room() == 0) newBlock(nextBlockSize());
        return &blocks_.back().emplace_back(std::forward<Args>(args)...);
    }
    void clear() { blocks_.clear(); }
    template <typename F>
    void forEach(F f) {
        for (std::vector<T>& block : blocks_) {
            for (T& record : block) f(record);
        }
    }

private:
    // Blocks made without a count double up to a bound, so that at most one
    // block's worth of room is ever unused.
    size_t nextBlockSize() const {
        constexpr size_t kFirst = 16, kLargest = 4096;
        if (blocks_.empty()) return kFirst;
        size_t last = blocks_.back().capacity();
        return last >= kLargest ? kLargest : (last * 2 > kLargest ? kLargest : last * 2);
    }
    size_t room() const { return blocks_.empty() ? 0 : blocks_.back().capacity() - blocks_.back().size(); }
    void newBlock(size_t n) {
        blocks_.emplace_back();
        blocks_.back().reserve(n);
    }
    std::vector<std::vector<T>> blocks_;
};

// Values of the ABI-version byte of a device code object.
enum : uint8_t {
    ELFABIVERSION_GPU_VQC_V2 = 0,
    ELFABIVERSION_GPU_VQC_V3 = 1,
    ELFABIVERSION_GPU_VQC_V4 = 2,
};

// Descriptor of the "QUORV" code-object version note (type 1).
struct gpu_vqc_note_code_object_version_s {
    uint32_t major_version;
    uint32_t minor_version;
};

// The 64-byte kernel descriptor, little-endian.
struct kernel_descriptor_t {
    uint8_t reserved0[16];
    int64_t kernel_code_entry_byte_offset;
    int64_t dynamic_parallelism_polling_addr;
    uint32_t dp_info;
    uint8_t reserved1[8];
    uint32_t compute_pgm_rsrc3;
    uint32_t compute_pgm_rsrc1;
    uint32_t compute_pgm_rsrc2;
    uint32_t enable_setup_of_streg;
    uint32_t comp_resource_limits;
} __attribute__((packed));
static_assert(sizeof(kernel_descriptor_t) == 64, "kernel descriptor is 64 bytes");

// Bit fields of compute_pgm_rsrc2: shift and width.
#define VQC_BITS(name, shift, width) name##_SHIFT = (shift), name##_WIDTH = (width), \
    name = (((1u << (width)) - 1u) << (shift))
enum compute_pgm_rsrc_two_t : uint32_t {
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_PRIV_SEGM_ON, 0, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_USER_STREG_COUNT, 1, 5),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_TRAP_HANDLER_ON, 6, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_STREG_BLOCK_ID_X_ON, 7, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_STREG_BLOCK_ID_Y_ON, 8, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_STREG_BLOCK_ID_Z_ON, 9, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_STREG_BLOCK_INFO_ON, 10, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_ENABLE_MTREG_THREAD_ID, 11, 2),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_EXCEPTION_ADDRESS_WATCH_ON, 13, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_EXCEPTION_MEMORY_VIOLATION_ON, 14, 1),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_BSM_SIZE, 15, 9),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_EXCEPTION_ON, 24, 7),
    VQC_BITS(COMPUTE_PGM_RSRC_TWO_RESERVED0, 31, 1),
};
enum enable_setup_of_streg_t : uint32_t {
    VQC_BITS(ENABLE_SETUP_OF_STREG_RESERVED0, 0, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_DISPATCH_PTR_ON, 1, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_RESERVED1, 2, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_KERNARG_STEM_PTR_ON, 3, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_RESERVED2, 4, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_PRVT_INIT_ON, 5, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_PRVT_SEGM_SIZE_ON, 6, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_UNORDER_DISPATCH_ON, 7, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_GRID_DIM, 8, 1),
    VQC_BITS(ENABLE_SETUP_OF_STREG_BLOCK_DIM, 9, 1),
};
#undef VQC_BITS

// What PullElf reads: a loadable device code object (after its version
// test) or a relocatable device object (no version test).
enum elfTypes {
    OTHER_TYPE = 1,
    OBJ_TYPE = 2,
};

// One data or function symbol.
struct Variable {
    size_t size = 0;
    uint32_t type = 0;
    std::string name;
    uint64_t address = 0;
    uint32_t binding = 0;
};

class BaseSymbol {
public:
    explicit BaseSymbol(elf::Symbol* sym) : elfsym_(sym) {}
    virtual ~BaseSymbol() = default;
    elf::Symbol* GetElfSym() const { return elfsym_; }
    // The name after its last ':' (the whole name when it has none).
    std::string Name() const;

private:
    elf::Symbol* elfsym_;
};

class VariableSymbol : public BaseSymbol {
    using BaseSymbol::BaseSymbol;
};
class KernelSymbol : public BaseSymbol {
    using BaseSymbol::BaseSymbol;
};
class TextSymbol : public BaseSymbol {
    using BaseSymbol::BaseSymbol;
};

class ElfObject {
public:
    explicit ElfObject(bool isRecompiled);
    ~ElfObject();
    ElfObject(const ElfObject&) = delete;
    ElfObject& operator=(const ElfObject&) = delete;

    // Set-up, in this order: Init, PullElf, then LoadSegments, LoadSymbols,
    // LoadNotes and SetBinaryImageInfo.
    bool Init(const void* buffer, size_t size);
    bool PullElf(elfTypes type);
    bool PullElfV1();
    // loadable: a code object to be loaded (not a relocatable object): its
    // ".comment" linker version is compared with the installed toolchain's,
    // and it is refused when it holds relocations that are not all readable
    // Elf64_Rela entries (SHT_REL, SHT_RELR, Android-packed tables, or a
    // SHT_RELA table whose entries cannot all be read).
    bool PullElfV2(bool loadable);
    bool GetCodeObjectVersion(uint32_t* major, uint32_t* minor);
    template <typename T>
    bool GetNote(uint32_t type, T** desc);
    bool setImageLlvmVersion();
    bool LoadSegments();
    bool LoadSymbols();
    void SetBinaryImageInfo(const void* image, size_t size);

    // Kernel metadata notes: completes the Kernel records made by
    // LoadSymbols. Always true.
    bool LoadNotes();
    void ParseNode(const char* data, size_t size);

    // Queries. Addresses are ELF virtual addresses (symbol values); names
    // are looked up by their short form (after the last ':').
    bool GetKernelInfo(Kernel** kernel, const std::string& name, bool isDynamicParallelism);
    bool GetRuntimeHandleinfo(std::unordered_map<std::string, dynamicParallelismKernelinfo>& handles);
    bool GetVarInfo(void** address, size_t* size, const std::string& name);
    bool GetManagedVarInfoList(std::unordered_map<std::string, std::pair<size_t, size_t>>& list);
    bool CleanManagedVarInfo();
    bool GetDeviceMallocHeapInfo(size_t& size);
    bool GetDataSegmentInfo(size_t& offset, size_t& size);
    bool GetDataSegmentAllSectionName(std::vector<std::string>& names);
    bool GetSectionInfo(const std::string& name, size_t& address, size_t& offset, size_t& size, size_t& index);
    bool GetSectionSymbolNames(std::vector<std::string>& names, const char* sectionName);
    bool GetSymbolOffsetBySymbolName(size_t& offset, std::string name);
    bool GetSymbolNameBySymbolOffset(std::string& name, size_t offset);
    bool GetAllKernelNames(std::vector<std::string>& names);
    bool GetAllVariableNames(std::vector<std::string>& names);
    bool GetAllGlobalVariableNames(std::vector<std::string>& names);
    bool GetRelocationEntryCount(size_t& count, size_t relocationIndex);
    bool GetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t relocationIndex);
    size_t GetRelocationSectionCount() const { return relocationSections_.size(); }

    ImageInfo* imageInfo() const { return imageInfo_; }
    elf::Image* elfImage() const { return elfImage_; }

private:
    void clearPulled();
    void patchTrapHandler(std::string_view name, uint64_t value, kernel_descriptor_t descriptor);
    elf::Segment* dataSegment();
    void parseKernel(MsgpackReader& reader, const MsgpackValue& map);
    // The record of a kernel name, or null.
    Kernel* findKernel(const std::string& name);

    elf::Image* elfImage_ = nullptr;
    std::vector<elf::Segment*> dataSegments_;
    std::vector<elf::Section*> dataSections_;
    std::vector<elf::RelocationSection*> relocationSections_;
    std::vector<elf::NoteSection*> noteSections_;
    std::vector<BaseSymbol*> symbols_;  // records of symbolStore_
    elf::Section* text_ = nullptr;
    elf::Section* comment_ = nullptr;
    ImageInfo* imageInfo_ = nullptr;
    std::unordered_map<std::string, Kernel*> kernelInfoList_;
    std::unordered_map<std::string, Variable*> varInfoList_;
    std::unordered_map<std::string, Variable*> textInfoList_;
    std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> managedVarInfoList_ GUARDED_BY(managedMutex_);
    // Where the records of the lists and maps above live (the maps and
    // lists own them through these stores); freed with the reader.
    RecordStore<BaseSymbol> symbolStore_;
    RecordStore<Kernel> kernelStore_;
    RecordStore<Variable> variableStore_;
    RecordStore<KernelParameterDescriptor> argumentStore_;
    // The kernels in the order of their descriptor symbols (names viewed in
    // the string table), valid while no name was given twice; the metadata
    // walk tries the next one first.
    struct KernelInOrder {
        std::string_view name;
        Kernel* kernel;
    };
    std::vector<KernelInOrder> kernelOrder_;
    bool kernelOrderValid_ = false;
    size_t nextInOrder_ = 0;
    // The arguments of the kernel map being read.
    std::vector<KernelParameterDescriptor> argumentScratch_;
    // Managed-variable look-ups run under the registry's shared lock, so the
    // list they fill is guarded.
    Mutex managedMutex_;

    // The caller's bytes as handed to Init, and how many of them the host
    // image may write to in place (memory policy -1).
    const char* buffer_ = nullptr;
    size_t bufferSize_ = 0;
    size_t writableInPlace_ = 0;
};

}  // namespace vqc
