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
#include <functional>
#include <string_view>

#include "utils/log.h"
#include "utils/owners.h"
#include "utils/tool.h"
#include "utils/versionPattern.h"
#include "vqc_msgpack_reader.h"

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

// Relocation tables in the forms a linker may choose instead of Elf64_Rela
// entries (-z rel, packed relative or Android-packed relocations).
constexpr uint32_t kShtRelr = 19;
constexpr uint32_t kShtAndroidRel = 0x60000001;
constexpr uint32_t kShtAndroidRela = 0x60000002;
constexpr uint32_t kShtAndroidRelr = 0x6fffff00;
constexpr uint64_t kRelaEntrySize = sizeof(Elf64_Rela);

// The name of a relocation-table type whose entries the reader does not
// read, or null.
const char* unreadRelocationType(uint32_t type) {
    switch (type) {
        case SHT_REL: return "SHT_REL";
        case kShtRelr: return "SHT_RELR";
        case kShtAndroidRel: return "SHT_ANDROID_REL";
        case kShtAndroidRela: return "SHT_ANDROID_RELA";
        case kShtAndroidRelr: return "SHT_ANDROID_RELR";
        default: return nullptr;
    }
}

// The section's size as its header gives it: what it claims to hold, even
// when its bytes cannot be read.
uint64_t headerSize(vqc::elf::Section* sec) {
    auto* g = dynamic_cast<vqc::elf::GElfSection*>(sec);
    return g != nullptr ? g->header().sh_size : sec->size();
}

// The part of a symbol name after its last ':' (all of it without one).
std::string_view shortView(std::string_view name) {
    size_t pos = name.rfind(':');
    return pos == std::string_view::npos ? name : name.substr(pos + 1);
}

std::string shortName(const std::string& name) { return std::string(shortView(name)); }

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr std::string_view kDescriptorSuffix = ".kd";

}  // namespace

// ---------------------------------------------------------------------------
// ImageInfo

ImageInfo::ImageInfo(bool isRecompiled)
    : isRecompiled_(isRecompiled), segments_offset_(4, 0), segments_size_(4, 0), segments_align_(4, 0) {}

namespace {

// The two host mappings of an image (the whole image, and the data and bss
// copy) are each a pointer, a size and a released flag of ImageInfo; both
// are made and unmapped here, through one Mapping.

bool mapInto(void*& memory, size_t& size, bool& released, size_t want) {
    if (!released) return true;
    Mapping mapping = Mapping::anonymous(want);
    if (!mapping) return false;
    size = mapping.size();
    memory = mapping.release();
    released = false;
    return true;
}

void unmapFrom(void*& memory, size_t& size, bool& released) {
    if (released || memory == nullptr) return;
    Mapping::adopt(memory, size).reset();
    memory = nullptr;
    size = 0;
    released = true;
}

}  // namespace

bool ImageInfo::MallocMemory(size_t size) { return mapInto(memory_, memory_size_, is_released_, size); }

void ImageInfo::ReleaseMemory() { unmapFrom(memory_, memory_size_, is_released_); }

bool ImageInfo::MallocDBMemory(size_t size) {
    return mapInto(dataAndBss_memory_, dataAndBss_size_, is_DBreleased_, size);
}

void ImageInfo::ReleaseDBMemory() { unmapFrom(dataAndBss_memory_, dataAndBss_size_, is_DBreleased_); }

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
        dropOwned(imageInfo_);
    }
    clearPulled();
    dropOwned(elfImage_);
}

void ElfObject::clearPulled() {
    dataSegments_.clear();
    dataSections_.clear();
    relocationSections_.clear();
    noteSections_.clear();
    symbols_.clear();
    text_ = nullptr;
    comment_ = nullptr;
    kernelInfoList_.clear();
    varInfoList_.clear();
    textInfoList_.clear();
    {
        MutexLock lock(managedMutex_);
        managedVarInfoList_.clear();
    }
    symbolStore_.clear();
    kernelStore_.clear();
    variableStore_.clear();
    argumentStore_.clear();
    kernelOrder_.clear();
    kernelOrderValid_ = false;
    nextInOrder_ = 0;
}

bool ElfObject::Init(const void* buffer, size_t size) {
    if (elfImage_ == nullptr) elfImage_ = elf::NewElf64Image();
    if (elfImage_ == nullptr) return false;
    // The kernel order views names in the string table that a new read
    // replaces.
    kernelOrder_.clear();
    kernelOrderValid_ = false;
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

bool ElfObject::PullElfV2(bool loadable) {
    // A reader may be pulled again after a failure: start from empty lists.
    clearPulled();

    // The relocation queries hand the runtime every relocation of a loaded
    // image, read as Elf64_Rela entries in place: an image holding
    // relocations in any other form, or Elf64_Rela entries that cannot all
    // be read, would be served with some of them missing. Refused before
    // anything else is looked at. (A relocatable object is read for its
    // sections only; nobody asks for its relocations.)
    if (loadable) {
        for (size_t i = 0; i < elfImage_->sectionCount(); ++i) {
            elf::Section* sec = elfImage_->section(i);
            if (sec == nullptr) continue;
            const uint64_t claimed = headerSize(sec);
            if (const char* kind = unreadRelocationType(sec->type())) {
                if (claimed == 0) continue;
                VQC_LOG_ERR("section %s holds %s relocations (%llu bytes), which are not read: image refused\n",
                            sec->Name().c_str(), kind, static_cast<unsigned long long>(claimed));
                return false;
            }
            if (sec->type() != SHT_RELA) continue;
            elf::RelocationSection* rela = sec->asRelocationSection();
            const uint64_t read = rela != nullptr ? rela->relocationCount() : 0;
            if (claimed % kRelaEntrySize != 0 || read != claimed / kRelaEntrySize) {
                VQC_LOG_ERR("section %s holds SHT_RELA relocations (%llu bytes) of which %llu entries can be read: "
                            "image refused\n",
                            sec->Name().c_str(), static_cast<unsigned long long>(claimed),
                            static_cast<unsigned long long>(read));
                return false;
            }
        }
    }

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
        if (loadable && name == ".comment" && __atomic_load_n(&TOVU_DEVICE_IMAGE_CHECK, __ATOMIC_ACQUIRE) == 0) {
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
    symbols_.reserve(count);
    symbolStore_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        elf::Symbol* sym = symtab->symbol(i);
        if (sym == nullptr) continue;
        switch (sym->type()) {
            case STT_OBJECT:
            case STT_FUNC:
            case STT_COMMON:
                symbols_.push_back(symbolStore_.make(sym));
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
                symbols_.push_back(symbolStore_.make(sym));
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
    // The section's bytes are read where they lie in the image: no copy,
    // so nothing to allocate.
    const char* bytes = nullptr;
    uint64_t size = 0;
    if (!comment_->getDataView(&bytes, &size)) return false;
    std::string captured;
    if (!regexParsesBuffer(captured, bytes, static_cast<size_t>(size),
                           "Linker:\\sLLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)")) {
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

void ElfObject::patchTrapHandler(std::string_view name, uint64_t value, kernel_descriptor_t descriptor) {
    if (TOVU_LAUNCH_MODE == 5 || TOVU_TRAP_HANDLER == 0) return;
    if (imageInfo_->memory_ == nullptr || dataSegments_.empty()) return;
    const uint64_t base = dataSegments_[0]->vaddr();
    // The host image is the caller's bytes unless LoadSegments mapped a copy
    // of its own, whatever the policy says by now.
    size_t room = imageInfo_->is_released_ ? writableInPlace_ : imageInfo_->memory_size_;
    if (value < base || value - base > room || room - (value - base) < kDescriptorSize) {
        VQC_LOG_ERR("kernel descriptor %.*s lies outside the host image; trap handler not enabled\n",
                    static_cast<int>(name.size()), name.data());
        return;
    }
    descriptor.compute_pgm_rsrc2 |= kTrapHandlerBits;
    memcpy(static_cast<char*>(imageInfo_->memory_) + (value - base), &descriptor, kDescriptorSize);
}

namespace {

// Enters (name, record) pairs into a map that is reserved for them, in the
// order of the buckets they fall in rather than in the order given: the
// bucket array and the new nodes are then walked front to back instead of
// at random, which is what keeps large tables out of the cache misses.
// Pairs with one name keep their order, so the last one given holds the
// name, as if they had been entered one by one. Returns whether any name
// was given twice. (The bucket is computed the way the standard library's
// maps place a key: its string hash modulo the bucket count; any other
// placement only costs the order its benefit.)
template <typename Map>
bool enterInBucketOrder(Map& map, const std::vector<std::pair<std::string_view, typename Map::mapped_type>>& pairs) {
    bool replaced = false;
    auto enter = [&](const std::pair<std::string_view, typename Map::mapped_type>& pair) {
        auto stored = map.try_emplace(std::string(pair.first), pair.second);
        if (!stored.second) {
            stored.first->second = pair.second;
            replaced = true;
        }
    };
    const size_t buckets = map.bucket_count();
    constexpr size_t kFewEnough = 1024;  // fit in the cache whatever the order
    if (pairs.size() < kFewEnough || buckets == 0 || buckets > UINT32_MAX || pairs.size() > UINT32_MAX) {
        for (const auto& pair : pairs) enter(pair);
        return replaced;
    }
    // A stable counting sort by bucket.
    std::vector<uint32_t> bucketOf(pairs.size());
    std::vector<uint32_t> first(buckets + 1, 0);
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < pairs.size(); ++i) {
        bucketOf[i] = static_cast<uint32_t>(hash(pairs[i].first) % buckets);
        ++first[bucketOf[i] + 1];
    }
    for (size_t b = 0; b < buckets; ++b) first[b + 1] += first[b];
    std::vector<uint32_t> order(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) order[first[bucketOf[i]]++] = static_cast<uint32_t>(i);
    for (uint32_t i : order) enter(pairs[i]);
    return replaced;
}

}  // namespace

bool ElfObject::LoadSymbols() {
    // Every table is sized once from the counts of the symbol table.
    size_t kernels = 0, functions = 0;
    for (BaseSymbol* record : symbols_) {
        elf::Symbol* sym = record->GetElfSym();
        if (endsWith(shortView(sym->nameView()), kDescriptorSuffix))
            ++kernels;
        else if (sym->type() == STT_FUNC)
            ++functions;
    }
    const size_t variables = symbols_.size() - kernels - functions;
    kernelStore_.reserve(kernels);
    kernelOrder_.clear();
    kernelOrder_.reserve(kernels);
    kernelOrderValid_ = kernelInfoList_.empty();
    nextInOrder_ = 0;
    variableStore_.reserve(functions + variables);
    kernelInfoList_.reserve(kernelInfoList_.size() + kernels);
    textInfoList_.reserve(textInfoList_.size() + functions);
    varInfoList_.reserve(varInfoList_.size() + variables);

    // The records are made in symbol order, then entered into the maps.
    std::vector<std::pair<std::string_view, Kernel*>> kernelPairs;
    std::vector<std::pair<std::string_view, Variable*>> textPairs, varPairs;
    kernelPairs.reserve(kernels);
    textPairs.reserve(functions);
    varPairs.reserve(variables);
    for (BaseSymbol* record : symbols_) {
        elf::Symbol* sym = record->GetElfSym();
        const std::string_view fullName = sym->nameView();
        const std::string_view name = shortView(fullName);
        if (endsWith(name, kDescriptorSuffix)) {
            elf::Section* sec = sym->section();
            kernel_descriptor_t descriptor;
            uint64_t value = sym->value();
            if (sec == nullptr || value < sec->addr() ||
                !sec->getData(value - sec->addr(), &descriptor, kDescriptorSize)) {
                VQC_LOG_ERR("no kernel descriptor for symbol %.*s\n", static_cast<int>(fullName.size()), fullName.data());
                continue;
            }
            Kernel* kernel = kernelStore_.make();
            kernel->offset = value;
            kernel->kernel_code_entry_byte_offset = static_cast<uint64_t>(descriptor.kernel_code_entry_byte_offset);
            kernel->streg_block_dim_grid_dim_en =
                (descriptor.enable_setup_of_streg & (ENABLE_SETUP_OF_STREG_GRID_DIM | ENABLE_SETUP_OF_STREG_BLOCK_DIM))
                    ? 1
                    : 0;
            kernel->atomic_flag = -1;
            const std::string_view kernelName = name.substr(0, name.size() - kDescriptorSuffix.size());
            kernelPairs.emplace_back(kernelName, kernel);
            kernelOrder_.push_back({kernelName, kernel});
            patchTrapHandler(fullName, value, descriptor);
            continue;
        }
        Variable* var = variableStore_.make();
        var->size = sym->size();
        var->type = sym->type();
        var->name.assign(fullName.data(), fullName.size());
        var->address = sym->value();
        var->binding = sym->binding();
        (var->type == STT_FUNC ? textPairs : varPairs).emplace_back(name, var);
    }
    // A record already stored under a name is replaced (it stays in its
    // store, unused, until the reader goes); the kernel order would then
    // name the replaced record.
    if (enterInBucketOrder(kernelInfoList_, kernelPairs)) kernelOrderValid_ = false;
    enterInBucketOrder(textInfoList_, textPairs);
    enterInBucketOrder(varInfoList_, varPairs);
    imageInfo_->kernel_names_.reserve(imageInfo_->kernel_names_.size() + kernelInfoList_.size());
    for (const auto& entry : kernelInfoList_) imageInfo_->kernel_names_.insert(entry.first);
    return true;
}

Kernel* ElfObject::findKernel(const std::string& name) {
    // Metadata tends to list kernels in the order of their descriptor
    // symbols: try the next one in that order before hashing.
    if (kernelOrderValid_ && !kernelOrder_.empty()) {
        if (nextInOrder_ >= kernelOrder_.size()) nextInOrder_ = 0;
        const KernelInOrder& next = kernelOrder_[nextInOrder_];
        if (next.name == name) {
            ++nextInOrder_;
            return next.kernel;
        }
    }
    auto found = kernelInfoList_.find(name);
    return found != kernelInfoList_.end() ? found->second : nullptr;
}

void ElfObject::SetBinaryImageInfo(const void* image, size_t size) {
    if (imageInfo_ == nullptr) return;
    imageInfo_->binary_image_ = image;
    imageInfo_->binary_size_ = size;
}


// ---------------------------------------------------------------------------
// Kernel metadata notes
//
// The descriptors are read in place, straight from the image's bytes, by
// the MessagePack reader (vqc_msgpack_reader.h): msgpackComplete() checks a
// descriptor whole once, then MsgpackReader walks it without building a
// tree.

namespace {

// Literal tables. A key or string value matches a literal when it begins
// with the whole literal; within each table no literal begins with another
// (checked below), so at most one matches and the table order never
// decides. Lengths are compared first: most keys are exactly a literal.
constexpr bool beginsWith(std::string_view text, std::string_view literal) {
    return text.size() >= literal.size() && text.substr(0, literal.size()) == literal;
}

template <size_t N>
constexpr bool noLiteralBeginsAnother(const std::string_view (&table)[N]) {
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = 0; j < N; ++j) {
            if (i != j && beginsWith(table[i], table[j])) return false;
        }
    }
    return true;
}

// Keys and values are a few bytes long: compared inline, eight bytes at a
// time (the last word may overlap the one before it).
inline bool sameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 < n; i += 8) {
            memcpy(&x, a + i, 8);
            memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x, y, u, v;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        memcpy(&u, a + n - 4, 4);
        memcpy(&v, b + n - 4, 4);
        return x == y && u == v;
    }
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// A literal table with its literals chained by length, so that a text is
// compared only with the literals of its own length (then, when none of
// them is the text, with the shorter ones it may begin with).
constexpr size_t kLongestLiteral = 40;

template <size_t N>
struct Literals {
    const std::string_view* text;
    int8_t first[kLongestLiteral + 1];  // per length: its first literal, or -1
    int8_t next[N];                     // the next literal of the same length, or -1
};

template <size_t N>
constexpr Literals<N> byLength(const std::string_view (&table)[N]) {
    Literals<N> l{table, {}, {}};
    for (int8_t& f : l.first) f = -1;
    for (size_t i = N; i-- > 0;) {  // chains in table order
        l.next[i] = l.first[table[i].size()];
        l.first[table[i].size()] = static_cast<int8_t>(i);
    }
    return l;
}

template <size_t N>
constexpr bool fitsByLength(const std::string_view (&table)[N]) {
    for (const std::string_view& t : table) {
        if (t.size() > kLongestLiteral) return false;
    }
    return N < 128;
}

// The index of the literal that text matches, or -1.
template <size_t N>
int matchLiteral(std::string_view text, const Literals<N>& table) {
    if (text.size() <= kLongestLiteral) {
        for (int i = table.first[text.size()]; i >= 0; i = table.next[i]) {
            if (sameBytes(table.text[i].data(), text.data(), text.size())) return i;
        }
    }
    for (size_t i = 0; i < N; ++i) {
        if (table.text[i].size() < text.size() && sameBytes(table.text[i].data(), text.data(), table.text[i].size()))
            return static_cast<int>(i);
    }
    return -1;
}

enum TopKey { kKernels, kVersion };
constexpr std::string_view kTopKeys[] = {"tovuhca.kernels", "tovuhca.version"};

enum KernelKey {
    kArgs, kName, kStregCount, kMtregCount, kKernargAlign, kKernargSize, kPrivateMemory, kShareMemory,
    kMaxBlockSize, kUniformLoopSize, kCapability, kDebugBufferSize, kReqdWorkgroupSize, kWorkgroupSizeHint,
    kVecTypeHint,
};
constexpr std::string_view kKernelKeys[] = {
    ".args", ".name", ".streg_count", ".mtreg_count", ".kernarg_align_bytes", ".kernarg_size_bytes",
    ".private_memory_size", ".share_memory_size", ".max_block_size", ".uniform-loop-size", ".dcompcapab",
    ".debug_buffer_size", ".reqd_workgroup_size", ".workgroup_size_hint", ".vec_type_hint",
};

enum ArgKey {
    kArgName, kArgType, kArgSize, kArgOffset, kArgAtomic, kArgAttribute, kIsConstant, kIsRestrict, kIsVolatile,
    kAddressSpace, kAccess, kParamPass, kPointeeAlign,
};
constexpr std::string_view kArgKeys[] = {
    ".arg_name", ".arg_type", ".arg_size_bytes", ".arg_offset_bytes", ".arg_x_atomic", ".arg_attribute",
    ".is_constant", ".is_restrict", ".is_volatile", ".opencl_addrspace", ".access", ".arg_param_pass",
    ".arg_pointee_align_bytes",
};

constexpr std::string_view kParamPassText[] = {
    "global_buffer", "by_value", "dynamic_shared_pointer", "image", "sampler", "hidden_none",
    "hidden_global_offset_x", "hidden_global_offset_y", "hidden_global_offset_z", "hidden_hostcall_buffer",
    "hidden_printf_buffer", "hidden_scheduler_parameter", "hidden_mql_wrap", "hidden_multigrid_sync_arg",
    "hidden_nanosleep", "hidden_gridsync", "hidden_uniform_loop_addr", "hidden_kernel_info",
    "hidden_device_runtime_info_addr", "hidden_debug_buffer_size", "hidden_pdl_depend_signal",
    "hidden_pdl_complete_signal",
};
constexpr param_type_t kParamPassType[] = {
    GLOBAL_BUFFER, BY_VALUE, DYNAMIC_SHARED_POINTER, IMAGE, SAMPLER, HIDDEN_NONE,
    HIDDEN_GLOBAL_OFFSET_X, HIDDEN_GLOBAL_OFFSET_Y, HIDDEN_GLOBAL_OFFSET_Z, HIDDEN_HOSTCALL_BUFFER,
    HIDDEN_PRINTF_BUFFER, HIDDEN_SCHEDULER_PARAMETER, HIDDEN_MQL_WRAP, HIDDEN_MULTIGRID_SYNC_ARG,
    HIDDEN_NANOSLEEP, HIDDEN_GRIDSYNC, HIDDEN_UNIFORM_LOOP_ADDR, HIDDEN_KERNEL_INFO,
    HIDDEN_DEVICE_RUNTIME_INFO_ADDR, HIDDEN_DEBUG_BUFFER_SIZE, HIDDEN_PDL_DEPEND_SIGNAL,
    HIDDEN_PDL_COMPLETE_SIGNAL,
};
constexpr int kExplicitParamPasses = 5;  // the first five rows pass explicit arguments

constexpr std::string_view kAttributeText[] = {"__is_constant__", "__is_generic__", "__is_private",
                                               "is_shared",       "__is_restrict__", "is_volatile"};
constexpr arrtribute_t kAttributeValue[] = {IS_CONSTANT, IS_GENERIC, IS_PRIVATE, IS_SHARED, IS_RESTRICT, IS_VOLATILE};
constexpr std::string_view kAddressSpaceText[] = {"private", "global", "constant", "local"};
constexpr address_space_t kAddressSpaceValue[] = {PRIVATE, GLOBAL, CONSTANT, LOCAL};
constexpr std::string_view kAccessText[] = {"read_only", "write_only", "read_write"};
constexpr access_t kAccessValue[] = {READ_ONLY, WRITE_ONLY, READ_WRITE};

static_assert(noLiteralBeginsAnother(kTopKeys) && noLiteralBeginsAnother(kKernelKeys) &&
                  noLiteralBeginsAnother(kArgKeys) && noLiteralBeginsAnother(kParamPassText) &&
                  noLiteralBeginsAnother(kAttributeText) && noLiteralBeginsAnother(kAddressSpaceText) &&
                  noLiteralBeginsAnother(kAccessText),
              "a literal that begins another would make the table order matter");
static_assert(fitsByLength(kTopKeys) && fitsByLength(kKernelKeys) && fitsByLength(kArgKeys) &&
                  fitsByLength(kParamPassText) && fitsByLength(kAttributeText) && fitsByLength(kAddressSpaceText) &&
                  fitsByLength(kAccessText),
              "literals too long or too many for the length chains");
constexpr Literals kTopKeyMatch = byLength(kTopKeys);
constexpr Literals kKernelKeyMatch = byLength(kKernelKeys);
constexpr Literals kArgKeyMatch = byLength(kArgKeys);
constexpr Literals kParamPassMatch = byLength(kParamPassText);
constexpr Literals kAttributeMatch = byLength(kAttributeText);
constexpr Literals kAddressSpaceMatch = byLength(kAddressSpaceText);
constexpr Literals kAccessMatch = byLength(kAccessText);

static_assert(sizeof(kParamPassText) / sizeof(kParamPassText[0]) == sizeof(kParamPassType) / sizeof(kParamPassType[0]),
              "one type per pass kind");

// The index of the key's literal; -1 for a key that is not a string or
// matches none.
template <size_t N>
int matchKey(const MsgpackValue& key, const Literals<N>& table) {
    return key.kind == MsgpackValue::Str ? matchLiteral(key.text, table) : -1;
}

// A value of a kind its key does not take, or a key that is not a string:
// the entry is left out.
void ignoredValue(const MsgpackValue& key, const char* kind) {
    VQC_LOG_DEBUG("ignoring %.*s: the value is not %s\n", static_cast<int>(key.text.size()), key.text.data(), kind);
}

void ignoredKey(const MsgpackValue& key) {
    if (key.kind != MsgpackValue::Str) VQC_LOG_DEBUG("ignoring a map key that is not a string\n");
}

bool uintValue(const MsgpackValue& key, const MsgpackValue& val, uint64_t& out) {
    if (val.kind == MsgpackValue::Int) {
        out = val.u;
        return true;
    }
    ignoredValue(key, "an integer");
    return false;
}

void flagValue(const MsgpackValue& key, const MsgpackValue& val, bool& out) {
    if (val.kind == MsgpackValue::Bool || val.kind == MsgpackValue::Int)
        out = val.kind == MsgpackValue::Bool ? val.u != 0 : (val.u & 0xff) != 0;
    else
        ignoredValue(key, "a flag");
}

void stringValue(const MsgpackValue& key, const MsgpackValue& val, std::string& out) {
    if (val.kind == MsgpackValue::Str)
        out.assign(val.text.data(), val.text.size());
    else
        ignoredValue(key, "a string");
}

template <typename T, size_t N>
void lookUp(const MsgpackValue& key, const MsgpackValue& val, const Literals<N>& text, const T (&values)[N], T& field) {
    if (val.kind != MsgpackValue::Str) {
        ignoredValue(key, "a string");
        return;
    }
    int i = matchLiteral(val.text, text);
    if (i >= 0) field = values[i];
}

// Reads the rest of an array of sizes (its header read already) into the
// first three entries.
void readSizes(MsgpackReader& r, const MsgpackValue& key, const MsgpackValue& val, uint64_t (&sizes)[3]) {
    if (val.kind != MsgpackValue::Array) {
        ignoredValue(key, "an array");
        r.skipRest(val);
        return;
    }
    if (val.count > 3) VQC_LOG_DEBUG("work-group size with %u entries: extra entries ignored\n", val.count);
    for (uint32_t i = 0; i < val.count && r.ok(); ++i) {
        MsgpackValue e = r.read();
        if (i < 3) uintValue(key, e, sizes[i]);
        r.skipRest(e);
    }
}

// Fills one argument from the rest of its map; true when the argument
// counts as an explicit one.
bool parseArgument(MsgpackReader& r, const MsgpackValue& map, KernelParameterDescriptor& arg) {
    bool isExplicit = false;
    for (uint32_t i = 0; i < map.count && r.ok(); ++i) {
        const MsgpackValue key = r.read();
        r.skipRest(key);
        const MsgpackValue val = r.read();
        switch (matchKey(key, kArgKeyMatch)) {
            case kArgName: stringValue(key, val, arg.name); break;
            case kArgType: stringValue(key, val, arg.type_name); break;
            case kArgSize: uintValue(key, val, arg.size); break;
            case kArgOffset: uintValue(key, val, arg.offset); break;
            case kArgAtomic: stringValue(key, val, arg.atomic_flag); break;
            case kArgAttribute: lookUp(key, val, kAttributeMatch, kAttributeValue, arg.attribute); break;
            case kIsConstant: flagValue(key, val, arg.is_constant); break;
            case kIsRestrict: flagValue(key, val, arg.is_restrict); break;
            case kIsVolatile: flagValue(key, val, arg.is_volatile); break;
            case kAddressSpace: lookUp(key, val, kAddressSpaceMatch, kAddressSpaceValue, arg.address_space); break;
            case kAccess: lookUp(key, val, kAccessMatch, kAccessValue, arg.access); break;
            case kParamPass: {
                if (val.kind != MsgpackValue::Str) {
                    ignoredValue(key, "a string");
                    break;
                }
                int row = matchLiteral(val.text, kParamPassMatch);
                if (row < 0) {
                    VQC_LOG_ERR("unknown .arg_param_pass: %s \n", std::string(val.text).c_str());
                    arg.param_type = UNKNOWN;
                    isExplicit = false;
                } else {
                    arg.param_type = kParamPassType[row];
                    isExplicit = row < kExplicitParamPasses;
                }
                break;
            }
            case kPointeeAlign: uintValue(key, val, arg.pointee_align); break;
            default: ignoredKey(key); break;
        }
        r.skipRest(val);
    }
    return isExplicit;
}

const KernelParameterDescriptor kDefaultArgument;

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
        // Decoded in place: the bytes stay the caller's.
        const char* bytes = nullptr;
        uint64_t held = 0;
        if (!section->getDataView(&bytes, &held) || held < size) {
            VQC_LOG_ERR("cannot read note section %s\n", section->Name().c_str());
            continue;
        }
        ParseNode(bytes, size);
    }
    // Only the walk of the notes uses these.
    kernelOrder_ = std::vector<KernelInOrder>();
    kernelOrderValid_ = false;
    argumentScratch_ = std::vector<KernelParameterDescriptor>();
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

        MsgpackReader r(desc, static_cast<size_t>(descsz));
        const MsgpackValue top = r.read();
        if (top.kind != MsgpackValue::Map) {
            VQC_LOG_DEBUG("note record descriptor is not a MessagePack map\n");
            continue;
        }
        for (uint32_t i = 0; i < top.count && r.ok(); ++i) {
            const MsgpackValue key = r.read();
            r.skipRest(key);
            const MsgpackValue val = r.read();
            switch (matchKey(key, kTopKeyMatch)) {
                case kKernels:
                    if (val.kind != MsgpackValue::Array) {
                        ignoredValue(key, "an array");
                        break;
                    }
                    for (uint32_t k = 0; k < val.count && r.ok(); ++k) {
                        const MsgpackValue map = r.read();
                        if (map.kind == MsgpackValue::Map) {
                            parseKernel(r, map);  // reads the whole map
                        } else {
                            ignoredValue(key, "an array of maps");
                            r.skipRest(map);
                        }
                    }
                    continue;  // the array is read
                case kVersion: {
                    if (val.kind != MsgpackValue::Array || val.count < 2) {
                        VQC_LOG_DEBUG("ignoring malformed tovuhca.version\n");
                        break;
                    }
                    const MsgpackValue a = r.read();
                    r.skipRest(a);
                    const MsgpackValue b = r.read();
                    r.skipRest(b);
                    for (uint32_t e = 2; e < val.count && r.ok(); ++e) r.skipRest(r.read());
                    if (a.kind == MsgpackValue::Int && b.kind == MsgpackValue::Int) {
                        sectionVersion = static_cast<uint32_t>(a.u * 10 + b.u);
                        hasVersion = true;
                    } else {
                        VQC_LOG_DEBUG("ignoring malformed tovuhca.version\n");
                    }
                    continue;  // the array is read
                }
                default:
                    ignoredKey(key);
                    break;
            }
            r.skipRest(val);
        }
    }
    // Every record (those replaced by a later descriptor of the same name
    // too, which nobody sees any more).
    if (hasVersion) kernelStore_.forEach([sectionVersion](Kernel& k) { k.version = sectionVersion; });
}

// Reads the rest of one kernel map (its header read already). Arguments
// are read into a scratch list, then moved into the reader's argument store
// once the map's kernel has a record.
void ElfObject::parseKernel(MsgpackReader& r, const MsgpackValue& map) {
    Kernel k;
    uint64_t value = 0;
    uint64_t capability = 0;
    uint64_t explicitEnd = 0;
    uint32_t explicitCount = 0;
    size_t argumentCount = 0;  // entries of argumentScratch_ in use
    for (uint32_t i = 0; i < map.count && r.ok(); ++i) {
        const MsgpackValue key = r.read();
        r.skipRest(key);
        const MsgpackValue val = r.read();
        switch (matchKey(key, kKernelKeyMatch)) {
            case kArgs:
                if (val.kind != MsgpackValue::Array) {
                    ignoredValue(key, "an array");
                    break;
                }
                for (uint32_t a = 0; a < val.count && r.ok(); ++a) {
                    const MsgpackValue argMap = r.read();
                    if (argMap.kind != MsgpackValue::Map) {
                        VQC_LOG_DEBUG("ignoring kernel argument that is not a map\n");
                        r.skipRest(argMap);
                        continue;
                    }
                    if (argumentCount == argumentScratch_.size()) argumentScratch_.emplace_back();
                    KernelParameterDescriptor* arg = &argumentScratch_[argumentCount++];
                    *arg = kDefaultArgument;  // keeps the strings' room
                    if (parseArgument(r, argMap, *arg)) {
                        ++explicitCount;
                        explicitEnd = arg->offset + arg->size;
                        if (explicitEnd < arg->offset) explicitEnd = UINT64_MAX;
                    }
                }
                continue;  // the array is read
            case kName: stringValue(key, val, k.kernelName); break;
            case kStregCount:
                if (uintValue(key, val, value)) k.streg_count = static_cast<size_t>(static_cast<int32_t>(value));
                break;
            case kMtregCount:
                if (uintValue(key, val, value)) k.mtreg_count = static_cast<size_t>(static_cast<int32_t>(value));
                break;
            case kKernargAlign:
                if (uintValue(key, val, value)) k.kernarg_segment_alignment = static_cast<uint32_t>(value);
                break;
            case kKernargSize:
                if (uintValue(key, val, value)) k.kernarg_segment_size = static_cast<uint32_t>(value);
                break;
            case kPrivateMemory:
                if (uintValue(key, val, value)) k.private_segment_size = static_cast<uint32_t>(value);
                break;
            case kShareMemory:
                if (uintValue(key, val, value)) k.share_memory_size = static_cast<uint32_t>(value);
                break;
            case kMaxBlockSize:
                if (uintValue(key, val, value)) k.max_block_size = static_cast<uint32_t>(value);
                break;
            case kUniformLoopSize: uintValue(key, val, k.uniform_loop_size); break;
            case kCapability: uintValue(key, val, capability); break;
            case kDebugBufferSize:
                if (uintValue(key, val, value)) k.debug_buffer_size = static_cast<uint32_t>(value);
                break;
            case kReqdWorkgroupSize: readSizes(r, key, val, k.reqd_workgroup_size); continue;
            case kWorkgroupSizeHint: readSizes(r, key, val, k.workgroup_size_hint); continue;
            case kVecTypeHint: stringValue(key, val, k.vec_type_hint); break;
            default: ignoredKey(key); break;
        }
        r.skipRest(val);
    }

    Kernel* record = findKernel(k.kernelName);
    if (record == nullptr) return;  // no descriptor for it: dropped
    // A kernel listed again replaces what the earlier map gave it (the
    // earlier arguments stay in the store, unused, until the reader goes).
    record->kernelSignature.clear();
    record->kernelSignature.reserve(argumentCount);
    argumentStore_.reserve(argumentCount);
    for (size_t a = 0; a < argumentCount; ++a)
        record->kernelSignature.push_back(argumentStore_.make(std::move(argumentScratch_[a])));
    record->kernelName = std::move(k.kernelName);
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
    record->vec_type_hint = std::move(k.vec_type_hint);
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
    MutexLock lock(managedMutex_);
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
    MutexLock lock(managedMutex_);
    for (const auto& entry : managedVarInfoList_) {
        // The list is keyed by full names, the variables by short ones.
        std::string handle = shortName(entry.first);
        std::string names[] = {handle, handle.substr(0, handle.size() - kManagedSuffixLength)};
        for (const std::string& name : names) {
            // The record itself stays in the variable store until the
            // reader goes.
            varInfoList_.erase(name);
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
