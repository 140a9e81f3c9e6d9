#include "vqc_elf_object.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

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
            return PullElfV2();
        }
        case OBJ_TYPE:
            return PullElfV2();
        default:
            return false;
    }
}

bool ElfObject::PullElfV1() {
    VQC_LOG_ERR("Invalid majorVersion \n");
    return false;
}

bool ElfObject::PullElfV2() {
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
        if (TOVU_DEVICE_IMAGE_CHECK == 0 && name == ".comment") {
            comment_ = sec;
            if (setImageLlvmVersion()) {
                if (!checkLlvmVersion(imageInfo_->llvmVersion)) return false;
            } else {
                VQC_LOG_ERR("call setImageLlvmVersion failed!\n");
                VQC_LOG_ERR("device image(llvm version) check function will be disabled.\n");
                TOVU_DEVICE_IMAGE_CHECK = 1;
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

    // Every loaded segment must lie at or after the first one and its file
    // bytes must be in the buffer and fit its memory size.
    uint64_t span = 0;
    for (size_t i = 0; i < n; ++i) {
        elf::Segment* s = dataSegments_[i];
        uint64_t vaddr = s->vaddr(), mem = s->memSize(), file = s->imageSize();
        if (vaddr < base || mem > UINT64_MAX - vaddr || file > mem || (file != 0 && s->data() == nullptr)) {
            VQC_LOG_ERR("invalid load segment %zu: vaddr 0x%llx, memory size %llu, file size %llu\n", i,
                        static_cast<unsigned long long>(vaddr), static_cast<unsigned long long>(mem),
                        static_cast<unsigned long long>(file));
            return false;
        }
        if (vaddr + mem - base > span) span = vaddr + mem - base;
    }
    if (last->vaddr() + last->memSize() - base != span) {
        VQC_LOG_ERR("invalid load segment order\n");
        return false;
    }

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

}  // namespace vqc
