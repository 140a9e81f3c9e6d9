#include "vqc_elf_object.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <msgpack.h>

#include "utils/log.h"
#include "utils/tool.h"

namespace vqc {

namespace {

constexpr uint32_t kNoteVersionType = 1;
constexpr const char* kNoteName = "QUORV";
constexpr size_t kDescriptorSize = sizeof(kernel_descriptor_t);
constexpr uint32_t kTrapHandlerBits = COMPUTE_PGM_RSRC_TWO_TRAP_HANDLER_ON |
                                      COMPUTE_PGM_RSRC_TWO_EXCEPTION_ADDRESS_WATCH_ON |
                                      COMPUTE_PGM_RSRC_TWO_EXCEPTION_MEMORY_VIOLATION_ON;
constexpr uint32_t kTypeLoad = 1;
constexpr uint32_t kSymbolTypeIfunc = 10;

std::string shortName(const std::string& name) {
    size_t pos = name.rfind(':');
    return pos == std::string::npos ? name : name.substr(pos + 1);
}

bool endsWith(const std::string& text, const char* suffix) {
    size_t n = strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void deleteKernel(Kernel* kernel) {
    if (kernel == nullptr) return;
    for (KernelParameterDescriptor* arg : kernel->kernelSignature) delete arg;
    delete kernel;
}

}  // namespace

// ---------------------------------------------------------------------------
// ImageInfo

ImageInfo::ImageInfo(bool isRecompiled)
    : isRecompiled_(isRecompiled), segments_offset_(4, 0), segments_size_(4, 0), segments_align_(4, 0) {}

static void* mapAnonymous(size_t size) {
    if (size == 0) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool ImageInfo::MallocMemory(size_t size) {
    if (!is_released_) return true;
    void* p = mapAnonymous(size);
    if (p == nullptr) return false;
    memory_ = p;
    memory_size_ = size;
    is_released_ = false;
    return true;
}

void ImageInfo::ReleaseMemory() {
    if (!is_released_ && memory_ != nullptr) {
        munmap(memory_, memory_size_);
        memory_ = nullptr;
        memory_size_ = 0;
        is_released_ = true;
    }
}

bool ImageInfo::MallocDBMemory(size_t size) {
    if (!is_DBreleased_) return true;
    void* p = mapAnonymous(size);
    if (p == nullptr) return false;
    dataAndBss_memory_ = p;
    dataAndBss_size_ = size;
    is_DBreleased_ = false;
    return true;
}

void ImageInfo::ReleaseDBMemory() {
    if (!is_DBreleased_ && dataAndBss_memory_ != nullptr) {
        munmap(dataAndBss_memory_, dataAndBss_size_);
        dataAndBss_memory_ = nullptr;
        dataAndBss_size_ = 0;
        is_DBreleased_ = true;
    }
}

// ---------------------------------------------------------------------------
// Symbols

std::string BaseSymbol::Name() const { return elfsym_ != nullptr ? shortName(elfsym_->name()) : std::string(); }

// ---------------------------------------------------------------------------
// ElfObject: set-up

ElfObject::ElfObject(bool isRecompiled) : imageInfo_(new ImageInfo(isRecompiled)) {}

ElfObject::~ElfObject() {
    if (imageInfo_ != nullptr) {
        imageInfo_->ReleaseMemory();
        imageInfo_->ReleaseDBMemory();
        delete imageInfo_;
    }
    clearPulled();
    delete elfImage_;
}

void ElfObject::clearPulled() {
    dataSegments_.clear();
    dataSections_.clear();
    relocationSections_.clear();
    noteSections_.clear();
    for (BaseSymbol* sym : symbols_) delete sym;
    symbols_.clear();
    text_ = nullptr;
    comment_ = nullptr;
    for (auto& entry : kernelInfoList_) deleteKernel(entry.second);
    kernelInfoList_.clear();
    for (auto& entry : varInfoList_) delete entry.second;
    varInfoList_.clear();
    for (auto& entry : textInfoList_) delete entry.second;
    textInfoList_.clear();
    managedVarInfoList_.clear();
}

bool ElfObject::Init(const void* buffer, size_t size) {
    if (elfImage_ == nullptr) elfImage_ = elf::NewElf64Image();
    if (elfImage_ == nullptr) return false;
    buffer_ = static_cast<const char*>(buffer);
    // Size 0 lets the image take its size from its headers: those are the
    // bytes held then.
    bufferSize_ = size != 0 ? size : static_cast<size_t>(elf::ElfSize(buffer));
    return elfImage_->initAsBuffer(buffer, size);
}

template <typename T>
bool ElfObject::GetNote(uint32_t type, T** desc) {
    elf::NoteSection* notes = elfImage_ != nullptr ? elfImage_->note() : nullptr;
    void* found = nullptr;
    uint32_t descsz = 0;
    if (notes == nullptr || !notes->getNote(kNoteName, type, &found, &descsz) || found == nullptr) {
        VQC_LOG_ERR("Failed to find note, type: %ud \n", type);
        return false;
    }
    if (descsz < sizeof(T)) {
        VQC_LOG_ERR("Note size mismatch, type: %ud  size: %ud expected at least %ud \n", type, descsz,
                    static_cast<uint32_t>(sizeof(T)));
        return false;
    }
    *desc = static_cast<T*>(found);
    return true;
}
template bool ElfObject::GetNote<gpu_vqc_note_code_object_version_s>(uint32_t,
                                                                     gpu_vqc_note_code_object_version_s**);

bool ElfObject::GetCodeObjectVersion(uint32_t* major, uint32_t* minor) {
    if (elfImage_ == nullptr || major == nullptr || minor == nullptr) return false;
    switch (elfImage_->ABIVersion()) {
        case ELFABIVERSION_GPU_VQC_V3:
            *major = 3;
            *minor = 0;
            return true;
        case ELFABIVERSION_GPU_VQC_V4:
            *major = 4;
            *minor = 0;
            return true;
        case ELFABIVERSION_GPU_VQC_V2: {
            gpu_vqc_note_code_object_version_s* note = nullptr;
            if (!GetNote(kNoteVersionType, &note)) return false;
            // The descriptor lies inside the image with no alignment promise.
            gpu_vqc_note_code_object_version_s version;
            memcpy(&version, note, sizeof(version));
            *major = version.major_version;
            *minor = version.minor_version;
            return version.major_version <= 2;
        }
        default:
            *major = 0;
            *minor = 0;
            return false;
    }
}

bool ElfObject::PullElf(elfTypes type) {
    if (elfImage_ == nullptr) return false;
    switch (type) {
        case OTHER_TYPE: {
            uint32_t major = 0, minor = 0;
            if (!GetCodeObjectVersion(&major, &minor)) return false;
            if (major < 2) return PullElfV1();
            return PullElfV2(true);
        }
        case OBJ_TYPE:
            // A relocatable object's ".comment" names its compiler, not a
            // linker: objects make no linker-version check.
            return PullElfV2(false);
        default:
            return false;
    }
}

bool ElfObject::PullElfV1() {
    VQC_LOG_ERR("Invalid majorVersion \n");
    return false;
}

bool ElfObject::PullElfV2(bool checkLinkerVersion) {
    // A reader may be pulled again after a failure: start from empty lists.
    clearPulled();

    for (size_t i = 0; i < elfImage_->segmentCount(); ++i) {
        elf::Segment* seg = elfImage_->segment(i);
        if (seg != nullptr && seg->type() == kTypeLoad) dataSegments_.push_back(seg);
    }

    for (size_t i = 0; i < elfImage_->sectionCount(); ++i) {
        elf::Section* sec = elfImage_->section(i);
        if (sec == nullptr) continue;
        uint32_t type = sec->type();
        if ((type == SHT_PROGBITS || type == SHT_NOBITS) && (sec->flags() & SHF_EXECINSTR) == 0) {
            dataSections_.push_back(sec);
        } else if (type == SHT_RELA) {
            if (elf::RelocationSection* rela = sec->asRelocationSection()) relocationSections_.push_back(rela);
        } else if (type == SHT_NOTE) {
            if (auto* note = dynamic_cast<elf::NoteSection*>(sec)) noteSections_.push_back(note);
        }
        std::string name = sec->Name();
        if (name == ".text") text_ = sec;
        if (checkLinkerVersion && name == ".comment" && __atomic_load_n(&TOVU_DEVICE_IMAGE_CHECK, __ATOMIC_ACQUIRE) == 0) {
            comment_ = sec;
            if (setImageLlvmVersion()) {
                if (!checkLlvmVersion(imageInfo_->llvmVersion)) return false;
            } else {
                VQC_LOG_ERR("call setImageLlvmVersion failed!\n");
                VQC_LOG_ERR("device image(llvm version) check function will be disabled.\n");
                // Read by other threads without a lock; the exported symbol
                // stays a plain int32_t.
                __atomic_store_n(&TOVU_DEVICE_IMAGE_CHECK, 1, __ATOMIC_RELEASE);
            }
        }
    }

    elf::SymbolTable* symtab = elfImage_->symtab();
    size_t count = symtab != nullptr ? symtab->symbolCount() : 0;
    for (size_t i = 0; i < count; ++i) {
        elf::Symbol* sym = symtab->symbol(i);
        if (sym == nullptr) continue;
        switch (sym->type()) {
            case STT_OBJECT:
            case STT_FUNC:
            case STT_COMMON:
                symbols_.push_back(new BaseSymbol(sym));
                break;
            case kSymbolTypeIfunc: {
                elf::Section* sec = sym->section();
                if (sec == nullptr) {
                    VQC_LOG_WARN("Failed to find section for symbol %s \n", sym->name().c_str());
                    return false;
                }
                if ((sec->flags() & (SHF_ALLOC | SHF_EXECINSTR)) == 0) {
                    VQC_LOG_WARN("Invalid code section for symbol %s \n", sym->name().c_str());
                    return false;
                }
                symbols_.push_back(new BaseSymbol(sym));
                break;
            }
            default:
                break;
        }
    }
    return true;
}

bool ElfObject::setImageLlvmVersion() {
    // A NOBITS section has no bytes in the image, only a claimed size.
    if (comment_ == nullptr || comment_->type() == SHT_NOBITS) return false;
    size_t size = comment_->size();
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[size + 1]);
    if (!bytes) return false;
    if (!comment_->getData(0, bytes.get(), size)) return false;
    std::string captured;
    if (!regexParsesBuffer(captured, bytes.get(), size, "Linker:\\sLLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)")) {
        VQC_LOG_ERR("call extractLlvmVersionStr failed.\n");
        return false;
    }
    if (!parseLlvmVersion(captured, imageInfo_->llvmVersion)) {
        VQC_LOG_ERR("setImageLlvmVersion failed,llvmVersionStr=%s\n", captured.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading

bool ElfObject::LoadSegments() {
    size_t n = dataSegments_.size();
    if (n == 0 || imageInfo_ == nullptr) return false;
    if (n > 4) {
        // The segment tables have room for four entries; a recompiled image
        // places its fourth itself, any other image must fit.
        VQC_LOG_ERR("Unknown elf file format, dataSegmentCount is %d \n", static_cast<int>(n));
        return false;
    }
    if (imageInfo_->isRecompiled_ && n == 4) n = 3;

    elf::Segment* first = dataSegments_[0];
    elf::Segment* last = dataSegments_[n - 1];
    const uint64_t base = first->vaddr();

    // Load segments ascend: each starts at or after the end of the one
    // before it (so none lies below the first, none overlaps another, and
    // the last one ends the span). Their file bytes must be in the buffer
    // and fit their memory size.
    uint64_t end = base;
    for (size_t i = 0; i < n; ++i) {
        elf::Segment* s = dataSegments_[i];
        uint64_t vaddr = s->vaddr(), mem = s->memSize(), file = s->imageSize();
        if (vaddr < end || mem > UINT64_MAX - vaddr || file > mem || (file != 0 && s->data() == nullptr)) {
            VQC_LOG_ERR("invalid load segment %zu: vaddr 0x%llx, memory size %llu, file size %llu, previous end 0x%llx\n",
                        i, static_cast<unsigned long long>(vaddr), static_cast<unsigned long long>(mem),
                        static_cast<unsigned long long>(file), static_cast<unsigned long long>(end));
            return false;
        }
        end = vaddr + mem;
    }
    const uint64_t span = end - base;

    if (TOVU_HOST_MEMORY_POLICY == -1) {
        imageInfo_->ReleaseMemory();  // a private copy of an earlier load
        imageInfo_->dataAndBss_offset_ = last->vaddr() - base;
        imageInfo_->memory_ = const_cast<char*>(first->data());
        imageInfo_->memory_size_ = span;
        imageInfo_->is_released_ = true;
        writableInPlace_ = 0;
        if (first->data() != nullptr && buffer_ != nullptr) {
            // Only the caller's own bytes may be touched: the span can run
            // past them (the bss of the last segment).
            size_t held = bufferSize_ - static_cast<size_t>(first->data() - buffer_);
            size_t length = span < held ? static_cast<size_t>(span) : held;
            long page = sysconf(_SC_PAGESIZE);
            uintptr_t start = reinterpret_cast<uintptr_t>(first->data());
            uintptr_t aligned = start & ~(static_cast<uintptr_t>(page) - 1);
            if (length != 0 && mprotect(reinterpret_cast<void*>(aligned), length + (start - aligned),
                                        PROT_READ | PROT_WRITE) == 0) {
                writableInPlace_ = length;
            }
        }
        if (last->memSize() != 0) {
            // A fresh anonymous mapping reads as zeros: only the file bytes
            // are copied, the bss part stays zero.
            imageInfo_->ReleaseDBMemory();
            if (!imageInfo_->MallocDBMemory(last->memSize())) {
                VQC_LOG_ERR("errno num %d: \n", errno);
                return false;
            }
            if (last->imageSize() != 0) memcpy(imageInfo_->dataAndBss_memory_, last->data(), last->imageSize());
        }
    } else {
        // A fresh anonymous mapping reads as zeros, so gaps between segments
        // and the tails beyond their file bytes stay zero without touching
        // every page of a large span.
        imageInfo_->ReleaseMemory();
        if (!imageInfo_->MallocMemory(span)) {
            VQC_LOG_ERR("errno num %d: \n", errno);
            return false;
        }
        char* memory = static_cast<char*>(imageInfo_->memory_);
        for (size_t i = 0; i < n; ++i) {
            elf::Segment* s = dataSegments_[i];
            if (s->imageSize() != 0) memcpy(memory + (s->vaddr() - base), s->data(), s->imageSize());
        }
    }

    for (size_t i = 0; i < n; ++i) {
        imageInfo_->segments_align_[i] = dataSegments_[i]->align();
        imageInfo_->segments_offset_[i] = dataSegments_[i]->vaddr();
        imageInfo_->segments_size_[i] = dataSegments_[i]->memSize();
    }
    return true;
}

void ElfObject::patchTrapHandler(const std::string& name, uint64_t value, kernel_descriptor_t descriptor) {
    if (TOVU_LAUNCH_MODE == 5 || TOVU_TRAP_HANDLER == 0) return;
    if (imageInfo_->memory_ == nullptr || dataSegments_.empty()) return;
    const uint64_t base = dataSegments_[0]->vaddr();
    // The host image is the caller's bytes unless LoadSegments mapped a copy
    // of its own, whatever the policy says by now.
    size_t room = imageInfo_->is_released_ ? writableInPlace_ : imageInfo_->memory_size_;
    if (value < base || value - base > room || room - (value - base) < kDescriptorSize) {
        VQC_LOG_ERR("kernel descriptor %s lies outside the host image; trap handler not enabled\n", name.c_str());
        return;
    }
    descriptor.compute_pgm_rsrc2 |= kTrapHandlerBits;
    memcpy(static_cast<char*>(imageInfo_->memory_) + (value - base), &descriptor, kDescriptorSize);
}

bool ElfObject::LoadSymbols() {
    for (BaseSymbol* record : symbols_) {
        elf::Symbol* sym = record->GetElfSym();
        std::string fullName = sym->name();
        std::string name = record->Name();
        if (endsWith(name, ".kd")) {
            elf::Section* sec = sym->section();
            kernel_descriptor_t descriptor;
            uint64_t value = sym->value();
            if (sec == nullptr || value < sec->addr() ||
                !sec->getData(value - sec->addr(), &descriptor, kDescriptorSize)) {
                VQC_LOG_ERR("no kernel descriptor for symbol %s\n", fullName.c_str());
                continue;
            }
            Kernel* kernel = new Kernel();
            kernel->offset = value;
            kernel->kernel_code_entry_byte_offset = static_cast<uint64_t>(descriptor.kernel_code_entry_byte_offset);
            kernel->streg_block_dim_grid_dim_en =
                (descriptor.enable_setup_of_streg & (ENABLE_SETUP_OF_STREG_GRID_DIM | ENABLE_SETUP_OF_STREG_BLOCK_DIM))
                    ? 1
                    : 0;
            kernel->atomic_flag = -1;
            std::string kernelName = name.substr(0, name.size() - 3);
            auto it = kernelInfoList_.find(kernelName);
            if (it != kernelInfoList_.end()) {
                deleteKernel(it->second);
                it->second = kernel;
            } else {
                kernelInfoList_.emplace(kernelName, kernel);
            }
            patchTrapHandler(fullName, value, descriptor);
            continue;
        }
        Variable* var = new Variable();
        var->size = sym->size();
        var->type = sym->type();
        var->name = fullName;
        var->address = sym->value();
        var->binding = sym->binding();
        auto& list = var->type == STT_FUNC ? textInfoList_ : varInfoList_;
        auto it = list.find(name);
        if (it != list.end()) {
            delete it->second;
            it->second = var;
        } else {
            list.emplace(name, var);
        }
    }
    for (const auto& entry : kernelInfoList_) imageInfo_->kernel_names_.insert(entry.first);
    return true;
}

void ElfObject::SetBinaryImageInfo(const void* image, size_t size) {
    if (imageInfo_ == nullptr) return;
    imageInfo_->binary_image_ = image;
    imageInfo_->binary_size_ = size;
}


// ---------------------------------------------------------------------------
// Kernel metadata notes

namespace {

// A key or string value matches a literal when it begins with the whole
// literal.
bool matches(const msgpack_object& o, const char* literal) {
    if (o.type != MSGPACK_OBJECT_STR) return false;
    size_t n = strlen(literal);
    return o.via.str.size >= n && memcmp(o.via.str.ptr, literal, n) == 0;
}

bool asUint(const msgpack_object& o, uint64_t& value) {
    if (o.type == MSGPACK_OBJECT_POSITIVE_INTEGER || o.type == MSGPACK_OBJECT_NEGATIVE_INTEGER) {
        value = o.via.u64;
        return true;
    }
    return false;
}

bool asFlag(const msgpack_object& o, bool& value) {
    if (o.type == MSGPACK_OBJECT_BOOLEAN) {
        value = o.via.boolean;
        return true;
    }
    uint64_t v = 0;
    if (!asUint(o, v)) return false;
    value = (v & 0xff) != 0;
    return true;
}

std::string asString(const msgpack_object& o) {
    return o.type == MSGPACK_OBJECT_STR ? std::string(o.via.str.ptr, o.via.str.size) : std::string();
}

// A value of a kind its key does not take, or a key that is not a string:
// the entry is left out.
void ignoredValue(const msgpack_object& key, const char* kind) {
    VQC_LOG_DEBUG("ignoring %.*s: the value is not %s\n", static_cast<int>(key.via.str.size), key.via.str.ptr, kind);
}

void ignoredKey(const msgpack_object& key) {
    if (key.type != MSGPACK_OBJECT_STR) VQC_LOG_DEBUG("ignoring a map key of MessagePack type %d\n", key.type);
}

bool uintValue(const msgpack_object& key, const msgpack_object& val, uint64_t& out) {
    if (asUint(val, out)) return true;
    ignoredValue(key, "an integer");
    return false;
}

bool flagValue(const msgpack_object& key, const msgpack_object& val, bool& out) {
    if (asFlag(val, out)) return true;
    ignoredValue(key, "a flag");
    return false;
}

void stringValue(const msgpack_object& key, const msgpack_object& val, std::string& out) {
    if (val.type == MSGPACK_OBJECT_STR)
        out = asString(val);
    else
        ignoredValue(key, "a string");
}

uint64_t readBigEndian(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// Walks one MessagePack object in [p, p + n) without decoding it and checks
// that every length and every element it announces is really there. The
// decoder reserves room for a container's elements up front, so counts
// taken from untrusted bytes are checked before it sees them.
bool msgpackComplete(const uint8_t* p, size_t n) {
    size_t pos = 0;
    std::vector<uint64_t> pending{1};  // objects still to read, per nesting level
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            continue;
        }
        --pending.back();
        if (pos >= n) return false;
        uint8_t tag = p[pos++];
        uint64_t payload = 0;  // bytes that follow the header
        uint64_t children = 0;
        auto field = [&](size_t width, uint64_t& out) {
            if (n - pos < width) return false;
            out = readBigEndian(p + pos, width);
            pos += width;
            return true;
        };
        if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
            payload = 0;
        } else if (tag >= 0x80 && tag <= 0x8f) {
            children = 2u * (tag & 0x0f);
        } else if (tag >= 0x90 && tag <= 0x9f) {
            children = tag & 0x0f;
        } else if (tag >= 0xa0 && tag <= 0xbf) {
            payload = tag & 0x1f;
        } else {
            switch (tag) {
                case 0xc4: case 0xd9: if (!field(1, payload)) return false; break;
                case 0xc5: case 0xda: if (!field(2, payload)) return false; break;
                case 0xc6: case 0xdb: if (!field(4, payload)) return false; break;
                case 0xc7: if (!field(1, payload)) return false; payload += 1; break;
                case 0xc8: if (!field(2, payload)) return false; payload += 1; break;
                case 0xc9: if (!field(4, payload)) return false; payload += 1; break;
                case 0xca: payload = 4; break;
                case 0xcb: payload = 8; break;
                case 0xcc: case 0xd0: payload = 1; break;
                case 0xcd: case 0xd1: payload = 2; break;
                case 0xce: case 0xd2: payload = 4; break;
                case 0xcf: case 0xd3: payload = 8; break;
                case 0xd4: payload = 2; break;
                case 0xd5: payload = 3; break;
                case 0xd6: payload = 5; break;
                case 0xd7: payload = 9; break;
                case 0xd8: payload = 17; break;
                case 0xdc: if (!field(2, children)) return false; break;
                case 0xdd: if (!field(4, children)) return false; break;
                case 0xde: if (!field(2, children)) return false; children *= 2; break;
                case 0xdf: if (!field(4, children)) return false; children *= 2; break;
                default: return false;  // 0xc1 is never used
            }
        }
        if (payload > n - pos) return false;
        pos += payload;
        if (children != 0) {
            // Every element takes at least one byte.
            if (children > n - pos) return false;
            pending.push_back(children);
        }
    }
    return true;
}

struct ParamPass {
    const char* text;
    param_type_t type;
    bool isExplicit;
};

const ParamPass kParamPass[] = {
    {"global_buffer", GLOBAL_BUFFER, true},
    {"by_value", BY_VALUE, true},
    {"dynamic_shared_pointer", DYNAMIC_SHARED_POINTER, true},
    {"image", IMAGE, true},
    {"sampler", SAMPLER, true},
    {"hidden_none", HIDDEN_NONE, false},
    {"hidden_global_offset_x", HIDDEN_GLOBAL_OFFSET_X, false},
    {"hidden_global_offset_y", HIDDEN_GLOBAL_OFFSET_Y, false},
    {"hidden_global_offset_z", HIDDEN_GLOBAL_OFFSET_Z, false},
    {"hidden_hostcall_buffer", HIDDEN_HOSTCALL_BUFFER, false},
    {"hidden_printf_buffer", HIDDEN_PRINTF_BUFFER, false},
    {"hidden_scheduler_parameter", HIDDEN_SCHEDULER_PARAMETER, false},
    {"hidden_mql_wrap", HIDDEN_MQL_WRAP, false},
    {"hidden_multigrid_sync_arg", HIDDEN_MULTIGRID_SYNC_ARG, false},
    {"hidden_nanosleep", HIDDEN_NANOSLEEP, false},
    {"hidden_gridsync", HIDDEN_GRIDSYNC, false},
    {"hidden_uniform_loop_addr", HIDDEN_UNIFORM_LOOP_ADDR, false},
    {"hidden_kernel_info", HIDDEN_KERNEL_INFO, false},
    {"hidden_device_runtime_info_addr", HIDDEN_DEVICE_RUNTIME_INFO_ADDR, false},
    {"hidden_debug_buffer_size", HIDDEN_DEBUG_BUFFER_SIZE, false},
    {"hidden_pdl_depend_signal", HIDDEN_PDL_DEPEND_SIGNAL, false},
    {"hidden_pdl_complete_signal", HIDDEN_PDL_COMPLETE_SIGNAL, false},
};

template <typename T>
struct TextValue {
    const char* text;
    T value;
};

const TextValue<arrtribute_t> kAttributes[] = {
    {"__is_constant__", IS_CONSTANT}, {"__is_generic__", IS_GENERIC}, {"__is_private", IS_PRIVATE},
    {"is_shared", IS_SHARED},         {"__is_restrict__", IS_RESTRICT}, {"is_volatile", IS_VOLATILE},
};
const TextValue<address_space_t> kAddressSpaces[] = {
    {"private", PRIVATE}, {"global", GLOBAL}, {"constant", CONSTANT}, {"local", LOCAL}};
const TextValue<access_t> kAccess[] = {
    {"read_only", READ_ONLY}, {"write_only", WRITE_ONLY}, {"read_write", READ_WRITE}};

template <typename T, size_t N>
void lookUp(const msgpack_object& key, const msgpack_object& value, const TextValue<T> (&table)[N], T& field) {
    if (value.type != MSGPACK_OBJECT_STR) {
        ignoredValue(key, "a string");
        return;
    }
    for (const TextValue<T>& row : table) {
        if (matches(value, row.text)) {
            field = row.value;
            return;
        }
    }
}

// Fills one argument from its map; true when the argument counts as an
// explicit one.
bool parseArgument(const msgpack_object& map, KernelParameterDescriptor& arg) {
    bool isExplicit = false;
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack_object& key = map.via.map.ptr[i].key;
        const msgpack_object& val = map.via.map.ptr[i].val;
        if (matches(key, ".arg_name")) {
            stringValue(key, val, arg.name);
        } else if (matches(key, ".arg_type")) {
            stringValue(key, val, arg.type_name);
        } else if (matches(key, ".arg_size_bytes")) {
            uintValue(key, val, arg.size);
        } else if (matches(key, ".arg_offset_bytes")) {
            uintValue(key, val, arg.offset);
        } else if (matches(key, ".arg_x_atomic")) {
            stringValue(key, val, arg.atomic_flag);
        } else if (matches(key, ".arg_attribute")) {
            lookUp(key, val, kAttributes, arg.attribute);
        } else if (matches(key, ".is_constant")) {
            flagValue(key, val, arg.is_constant);
        } else if (matches(key, ".is_restrict")) {
            flagValue(key, val, arg.is_restrict);
        } else if (matches(key, ".is_volatile")) {
            flagValue(key, val, arg.is_volatile);
        } else if (matches(key, ".opencl_addrspace")) {
            lookUp(key, val, kAddressSpaces, arg.address_space);
        } else if (matches(key, ".access")) {
            lookUp(key, val, kAccess, arg.access);
        } else if (matches(key, ".arg_param_pass")) {
            if (val.type != MSGPACK_OBJECT_STR) {
                ignoredValue(key, "a string");
                continue;
            }
            const ParamPass* found = nullptr;
            for (const ParamPass& row : kParamPass) {
                if (matches(val, row.text)) {
                    found = &row;
                    break;
                }
            }
            if (found == nullptr) {
                VQC_LOG_ERR("unknown .arg_param_pass: %s \n", asString(val).c_str());
                arg.param_type = UNKNOWN;
                isExplicit = false;
            } else {
                arg.param_type = found->type;
                isExplicit = found->isExplicit;
            }
        } else if (matches(key, ".arg_pointee_align_bytes")) {
            uintValue(key, val, arg.pointee_align);
        } else {
            ignoredKey(key);
        }
    }
    return isExplicit;
}

void readSizes(const msgpack_object& key, const msgpack_object& val, uint64_t (&sizes)[3]) {
    if (val.type != MSGPACK_OBJECT_ARRAY) {
        ignoredValue(key, "an array");
        return;
    }
    if (val.via.array.size > 3) VQC_LOG_DEBUG("work-group size with %u entries: extra entries ignored\n", val.via.array.size);
    for (uint32_t i = 0; i < val.via.array.size && i < 3; ++i) uintValue(key, val.via.array.ptr[i], sizes[i]);
}

uint32_t deviceLevel(uint64_t capability) {
    if (capability == FULL) return DEVICE_FL0_FULL;
    if (capability == ONE_EIGHT) return DEVICE_FL0_1_8;
    return DEVICE_FL0_NA;
}

}  // namespace

bool ElfObject::LoadNotes() {
    for (elf::NoteSection* section : noteSections_) {
        size_t size = section->size();
        if (size == 0) continue;
        std::unique_ptr<char[]> bytes(new (std::nothrow) char[size]);
        if (!bytes || !section->getData(0, bytes.get(), size)) {
            VQC_LOG_ERR("cannot read note section %s\n", section->Name().c_str());
            continue;
        }
        ParseNode(bytes.get(), size);
    }
    return true;
}

// Each record: name size, descriptor size and type (32 bits each), the name
// padded to 4 bytes, then the descriptor, one MessagePack map, padded to 4.
// Records are walked by their own headers and a descriptor is decoded only
// within its own bounds.
void ElfObject::ParseNode(const char* data, size_t size) {
    bool hasVersion = false;
    uint32_t sectionVersion = 0;
    uint64_t offset = 0;
    while (data != nullptr && size - offset >= 12 && offset <= size) {
        uint32_t header[3];
        memcpy(header, data + offset, sizeof(header));
        const uint64_t namesz = header[0], descsz = header[1];
        const uint64_t descStart = offset + 12 + ((namesz + 3) & ~uint64_t(3));
        if (descStart > size || descsz > size - descStart) {
            VQC_LOG_DEBUG("note record at offset %llu runs past its section\n", static_cast<unsigned long long>(offset));
            break;
        }
        const uint64_t next = descStart + ((descsz + 3) & ~uint64_t(3));
        const uint8_t* desc = reinterpret_cast<const uint8_t*>(data) + descStart;
        const uint64_t recordStart = offset;
        offset = next;
        if (descsz == 0 || !msgpackComplete(desc, static_cast<size_t>(descsz))) {
            VQC_LOG_DEBUG("note record at offset %llu: no complete MessagePack value in its descriptor\n",
                          static_cast<unsigned long long>(recordStart));
            continue;
        }

        msgpack_unpacked unpacked;
        msgpack_unpacked_init(&unpacked);
        size_t used = 0;
        if (msgpack_unpack_next(&unpacked, reinterpret_cast<const char*>(desc), static_cast<size_t>(descsz), &used) ==
                MSGPACK_UNPACK_SUCCESS &&
            unpacked.data.type == MSGPACK_OBJECT_MAP) {
            const msgpack_object& top = unpacked.data;
            for (uint32_t i = 0; i < top.via.map.size; ++i) {
                const msgpack_object& key = top.via.map.ptr[i].key;
                const msgpack_object& val = top.via.map.ptr[i].val;
                if (matches(key, "tovuhca.kernels")) {
                    if (val.type != MSGPACK_OBJECT_ARRAY) {
                        ignoredValue(key, "an array");
                        continue;
                    }
                    for (uint32_t k = 0; k < val.via.array.size; ++k) {
                        if (val.via.array.ptr[k].type == MSGPACK_OBJECT_MAP)
                            parseKernel(val.via.array.ptr[k]);
                        else
                            ignoredValue(key, "an array of maps");
                    }
                } else if (matches(key, "tovuhca.version")) {
                    uint64_t a = 0, b = 0;
                    if (val.type == MSGPACK_OBJECT_ARRAY && val.via.array.size >= 2 &&
                        asUint(val.via.array.ptr[0], a) && asUint(val.via.array.ptr[1], b)) {
                        sectionVersion = static_cast<uint32_t>(a * 10 + b);
                        hasVersion = true;
                    } else {
                        VQC_LOG_DEBUG("ignoring malformed tovuhca.version\n");
                    }
                } else {
                    ignoredKey(key);
                }
            }
        } else {
            VQC_LOG_DEBUG("note record descriptor is not a MessagePack map\n");
        }
        msgpack_unpacked_destroy(&unpacked);
    }
    if (hasVersion) {
        for (auto& entry : kernelInfoList_) entry.second->version = sectionVersion;
    }
}

void ElfObject::parseKernel(const msgpack_object& map) {
    Kernel k;
    uint64_t value = 0;
    uint64_t capability = 0;
    uint64_t explicitEnd = 0;
    uint32_t explicitCount = 0;
    std::vector<std::unique_ptr<KernelParameterDescriptor>> args;
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack_object& key = map.via.map.ptr[i].key;
        const msgpack_object& val = map.via.map.ptr[i].val;
        if (matches(key, ".args")) {
            if (val.type != MSGPACK_OBJECT_ARRAY) {
                ignoredValue(key, "an array");
                continue;
            }
            for (uint32_t a = 0; a < val.via.array.size; ++a) {
                if (val.via.array.ptr[a].type != MSGPACK_OBJECT_MAP) {
                    VQC_LOG_DEBUG("ignoring kernel argument that is not a map\n");
                    continue;
                }
                auto arg = std::make_unique<KernelParameterDescriptor>();
                if (parseArgument(val.via.array.ptr[a], *arg)) {
                    ++explicitCount;
                    explicitEnd = arg->offset + arg->size;
                    if (explicitEnd < arg->offset) explicitEnd = UINT64_MAX;
                }
                args.push_back(std::move(arg));
            }
        } else if (matches(key, ".name")) {
            stringValue(key, val, k.kernelName);
        } else if (matches(key, ".streg_count")) {
            if (uintValue(key, val, value)) k.streg_count = static_cast<size_t>(static_cast<int32_t>(value));
        } else if (matches(key, ".mtreg_count")) {
            if (uintValue(key, val, value)) k.mtreg_count = static_cast<size_t>(static_cast<int32_t>(value));
        } else if (matches(key, ".kernarg_align_bytes")) {
            if (uintValue(key, val, value)) k.kernarg_segment_alignment = static_cast<uint32_t>(value);
        } else if (matches(key, ".kernarg_size_bytes")) {
            if (uintValue(key, val, value)) k.kernarg_segment_size = static_cast<uint32_t>(value);
        } else if (matches(key, ".private_memory_size")) {
            if (uintValue(key, val, value)) k.private_segment_size = static_cast<uint32_t>(value);
        } else if (matches(key, ".share_memory_size")) {
            if (uintValue(key, val, value)) k.share_memory_size = static_cast<uint32_t>(value);
        } else if (matches(key, ".max_block_size")) {
            if (uintValue(key, val, value)) k.max_block_size = static_cast<uint32_t>(value);
        } else if (matches(key, ".uniform-loop-size")) {
            uintValue(key, val, k.uniform_loop_size);
        } else if (matches(key, ".dcompcapab")) {
            uintValue(key, val, capability);
        } else if (matches(key, ".debug_buffer_size")) {
            if (uintValue(key, val, value)) k.debug_buffer_size = static_cast<uint32_t>(value);
        } else if (matches(key, ".reqd_workgroup_size")) {
            readSizes(key, val, k.reqd_workgroup_size);
        } else if (matches(key, ".workgroup_size_hint")) {
            readSizes(key, val, k.workgroup_size_hint);
        } else if (matches(key, ".vec_type_hint")) {
            stringValue(key, val, k.vec_type_hint);
        } else {
            ignoredKey(key);
        }
    }

    auto it = kernelInfoList_.find(k.kernelName);
    if (it == kernelInfoList_.end()) return;  // no descriptor for it: dropped
    Kernel* record = it->second;
    // A kernel listed again replaces what the earlier map gave it.
    for (KernelParameterDescriptor* old : record->kernelSignature) delete old;
    record->kernelSignature.clear();
    for (auto& arg : args) record->kernelSignature.push_back(arg.release());
    record->kernelName = k.kernelName;
    record->explicit_kernelarg_count = explicitCount;
    // The end of the last explicit argument, wherever it stands in the list.
    record->explicit_kernelarg_size = explicitCount == 0 ? 0 : static_cast<uint32_t>(explicitEnd);
    record->kernarg_segment_size = k.kernarg_segment_size;
    record->kernarg_segment_alignment = k.kernarg_segment_alignment;
    record->streg_count = k.streg_count;
    record->mtreg_count = k.mtreg_count;
    record->private_segment_size = k.private_segment_size;
    record->max_block_size = k.max_block_size;
    record->share_memory_size = k.share_memory_size;
    record->uniform_loop_size = k.uniform_loop_size;
    record->device_fl0 = deviceLevel(capability);
    memcpy(record->reqd_workgroup_size, k.reqd_workgroup_size, sizeof(k.reqd_workgroup_size));
    record->debug_buffer_size = k.debug_buffer_size;
    memcpy(record->workgroup_size_hint, k.workgroup_size_hint, sizeof(k.workgroup_size_hint));
    record->vec_type_hint = k.vec_type_hint;
}

// ---------------------------------------------------------------------------
// Queries

namespace {

constexpr const char* kDynamicParallelismSuffix = ".pzc.dynamic.parallelism";
constexpr const char* kRuntimeHandle = ".runtime_handle";
constexpr const char* kManagedSuffix = ".managed";
constexpr size_t kManagedSuffixLength = 8;
constexpr const char* kHeapVariable = "vqDeviceMemoryInfo";

}  // namespace

bool ElfObject::GetKernelInfo(Kernel** kernel, const std::string& name, bool isDynamicParallelism) {
    if (kernel == nullptr) return false;
    auto it = kernelInfoList_.find(isDynamicParallelism ? name + kDynamicParallelismSuffix : name);
    if (it == kernelInfoList_.end()) return false;
    *kernel = it->second;
    return true;
}

bool ElfObject::GetRuntimeHandleinfo(std::unordered_map<std::string, dynamicParallelismKernelinfo>& handles) {
    for (const auto& entry : varInfoList_) {
        if (entry.first.find(kRuntimeHandle) == std::string::npos) continue;
        dynamicParallelismKernelinfo& info = handles[entry.first];
        info.runtimeHandleHostImageInfo = imageInfo_;
        info.runtimeHandleOffset = entry.second->address;
    }
    return true;
}

bool ElfObject::GetVarInfo(void** address, size_t* size, const std::string& name) {
    auto it = varInfoList_.find(name);
    if (it == varInfoList_.end()) return false;
    if (address != nullptr) *address = reinterpret_cast<void*>(static_cast<uintptr_t>(it->second->address));
    if (size != nullptr) *size = it->second->size;
    return true;
}

bool ElfObject::GetManagedVarInfoList(std::unordered_map<std::string, std::pair<size_t, size_t>>& list) {
    std::lock_guard<std::mutex> lock(managedMutex_);
    for (const auto& entry : varInfoList_) {
        // A handle is "<variable>.managed" next to an existing <variable>.
        if (!endsWith(entry.first, kManagedSuffix) || entry.first.size() == kManagedSuffixLength) continue;
        auto base = varInfoList_.find(entry.first.substr(0, entry.first.size() - kManagedSuffixLength));
        if (base == varInfoList_.end()) continue;
        managedVarInfoList_.emplace(entry.second->name, std::make_pair(base->second->size, base->second->address));
    }
    list = managedVarInfoList_;
    return true;
}

bool ElfObject::CleanManagedVarInfo() {
    std::lock_guard<std::mutex> lock(managedMutex_);
    for (const auto& entry : managedVarInfoList_) {
        // The list is keyed by full names, the variables by short ones.
        std::string handle = shortName(entry.first);
        std::string names[] = {handle, handle.substr(0, handle.size() - kManagedSuffixLength)};
        for (const std::string& name : names) {
            auto it = varInfoList_.find(name);
            if (it == varInfoList_.end()) continue;
            delete it->second;
            varInfoList_.erase(it);
        }
    }
    managedVarInfoList_.clear();
    return true;
}

bool ElfObject::GetDeviceMallocHeapInfo(size_t& size) {
    auto it = varInfoList_.find(kHeapVariable);
    if (it != varInfoList_.end()) size += it->second->size;
    return true;
}

elf::Segment* ElfObject::dataSegment() {
    for (elf::Section* sec : dataSections_) {
        std::string name = sec->Name();
        if (name == ".bss" || name == ".data") return sec->segment();
    }
    return nullptr;
}

bool ElfObject::GetDataSegmentInfo(size_t& offset, size_t& size) {
    elf::Segment* seg = dataSegment();
    offset = seg != nullptr ? seg->vaddr() : 0;
    size = seg != nullptr ? seg->memSize() : 0;
    return true;
}

bool ElfObject::GetDataSegmentAllSectionName(std::vector<std::string>& names) {
    names.clear();
    if (dataSections_.empty()) return true;
    elf::Segment* seg = dataSegment();
    for (elf::Section* sec : dataSections_) {
        if (sec->segment() == seg) names.push_back(sec->Name());
    }
    return true;
}

bool ElfObject::GetSectionInfo(const std::string& name, size_t& address, size_t& offset, size_t& size,
                               size_t& index) {
    for (elf::Section* sec : dataSections_) {
        if (sec->Name() != name) continue;
        address = sec->addr();
        offset = sec->offset();
        size = sec->size();
        index = sec->getSectionIndex();
        return true;
    }
    return false;
}

bool ElfObject::GetSectionSymbolNames(std::vector<std::string>& names, const char* sectionName) {
    names.clear();
    size_t address = 0, offset = 0, size = 0, index = 0;
    if (sectionName == nullptr || !GetSectionInfo(sectionName, address, offset, size, index)) return true;
    std::vector<std::pair<uint64_t, std::string>> found;
    for (BaseSymbol* record : symbols_) {
        elf::Symbol* sym = record->GetElfSym();
        if (sym->shndx() == index) found.emplace_back(sym->value(), sym->name());
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : found) names.push_back(std::move(entry.second));
    return true;
}

bool ElfObject::GetSymbolOffsetBySymbolName(size_t& offset, std::string name) {
    auto it = varInfoList_.find(name);
    if (it == varInfoList_.end()) return false;
    offset = it->second->address;
    return true;
}

bool ElfObject::GetSymbolNameBySymbolOffset(std::string& name, size_t offset) {
    for (const auto* list : {&varInfoList_, &textInfoList_}) {
        for (const auto& entry : *list) {
            if (entry.second->address == offset) {
                name = entry.second->name;
                return true;
            }
        }
    }
    return false;
}

bool ElfObject::GetAllKernelNames(std::vector<std::string>& names) {
    names.clear();
    for (const auto& entry : kernelInfoList_) names.push_back(entry.first);
    return true;
}

bool ElfObject::GetAllVariableNames(std::vector<std::string>& names) {
    names.clear();
    for (const auto& entry : varInfoList_) names.push_back(entry.first);
    return true;
}

bool ElfObject::GetAllGlobalVariableNames(std::vector<std::string>& names) {
    names.clear();
    for (const auto& entry : varInfoList_) {
        if (entry.second->binding == STB_GLOBAL) names.push_back(entry.first);
    }
    return true;
}

bool ElfObject::GetRelocationEntryCount(size_t& count, size_t relocationIndex) {
    if (relocationSections_.empty()) {
        count = 0;
        return true;
    }
    if (relocationIndex >= relocationSections_.size()) {
        VQC_LOG_ERR("RelocationIndex out of range\n");
        return false;
    }
    count = relocationSections_[relocationIndex]->relocationCount();
    return true;
}

bool ElfObject::GetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t relocationIndex) {
    if (relocationSections_.empty()) {
        VQC_LOG_ERR("RelocationSection Count == 0 \n");
        return false;
    }
    if (relocationIndex >= relocationSections_.size()) {
        VQC_LOG_ERR("RelocationIndex out of range\n");
        return false;
    }
    elf::RelocationSection* section = relocationSections_[relocationIndex];
    if (entryIndex >= section->relocationCount()) {
        VQC_LOG_ERR("entryIndex out of range \n");
        return false;
    }
    elf::Relocation* relocation = section->relocation(entryIndex);
    if (relocation == nullptr) return false;
    elf::Symbol* symbol = relocation->symbol();
    if (symbol == nullptr) {
        VQC_LOG_ERR("relocation %zu of section %zu names no symbol\n", entryIndex, relocationIndex);
        return false;
    }
    entry.addend = static_cast<size_t>(relocation->addend());
    entry.offset = relocation->offset();
    entry.type = relocation->type();
    entry.symbolValue = symbol->value();
    return true;
}

}  // namespace vqc
