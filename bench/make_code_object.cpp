// Writes generated device code objects (see generated_code_object.h).
//
//   vqc_make_code_object FILE KERNELS   one code object with KERNELS kernels
//   vqc_make_code_object --seeds FOLDER the seed corpus of fatbinary_dev_info_fuzz
//                                       (committed under fuzz/corpus/)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "generated_code_object.h"

namespace {

bool writeFile(const std::string& path, const vqtest::Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) perror(path.c_str());
    return ok;
}

std::vector<std::pair<std::string, vqtest::Bytes>> seeds() {
    namespace mp = vqtest::mp;
    std::vector<std::pair<std::string, vqtest::Bytes>> out;
    out.emplace_back("one_kernel", vqbench::generatedCodeObject(1));
    out.emplace_back("three_kernels", vqbench::generatedCodeObject(3));
    {
        // Version 2: the version note, then the metadata in a second record.
        vqtest::CodeObjectSpec spec = vqbench::generatedSpec(2);
        spec.abi_version = 0;
        spec.notes.push_front(vqtest::NoteRecord());
        spec.notes.front().name = vqtest::kVersionNoteName;
        spec.notes.front().type = vqtest::kVersionNoteType;
        spec.notes.front().desc = {2, 0, 0, 0, 1, 0, 0, 0};
        out.emplace_back("version_note", vqtest::buildCodeObject(spec));
    }
    {
        // Two note sections, the second without a version; prefixed
        // managed pair; a relocation whose symbol index names nothing.
        vqtest::CodeObjectSpec spec = vqbench::generatedSpec(2);
        spec.addManaged("ns:pm", 16);
        vqtest::Rela bad(8, "var_1", 2, -4);
        bad.sym_index = 999;
        spec.addRela(".bss", {bad});
        vqtest::Metadata md;
        vqtest::KernelMeta k;
        k.name = "kernel_1";
        k.workgroup_size_hint = std::vector<uint64_t>{1, 2, 3, 4};
        md.kernels = {k};
        spec.addMetadata(md, ".note.more");
        out.emplace_back("two_note_sections", vqtest::buildCodeObject(spec));
    }
    {
        // Values of the wrong kinds, an unknown argument kind and a
        // descriptor size that lies.
        vqtest::CodeObjectSpec spec = vqbench::generatedSpec(1);
        vqtest::KernelMeta k;
        k.name = "kernel_0";
        k.extra = {vqtest::RawEntry(".kernarg_size_bytes", mp::str("24")),
                   vqtest::RawEntry(".reqd_workgroup_size", mp::arr({mp::nil(), mp::u64(2)})),
                   vqtest::RawEntry(mp::u64(1), mp::u64(2))};
        vqtest::ArgMeta a;
        a.param_pass = "hidden_bogus";
        a.extra = {vqtest::RawEntry(".is_constant", mp::u64(0x100))};
        k.args = {a};
        vqtest::Metadata md;
        md.version = std::vector<uint64_t>{3};
        md.kernels = {k};
        spec.addMetadata(md);
        vqtest::NoteRecord lying;
        lying.desc = md.encode();
        lying.descsz = 0x7ffffff0;
        spec.addNote(lying);
        out.emplace_back("odd_metadata", vqtest::buildCodeObject(spec));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--seeds") {
        for (const auto& seed : seeds()) {
            if (!writeFile(std::string(argv[2]) + "/seed_" + seed.first, seed.second)) return 1;
        }
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s FILE KERNELS\n       %s --seeds FOLDER\n", argv[0], argv[0]);
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long kernels = strtoull(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || kernels > 1000000) {
        fprintf(stderr, "KERNELS must be a number up to 1000000\n");
        return 2;
    }
    return writeFile(argv[1], vqbench::generatedCodeObject(static_cast<size_t>(kernels))) ? 0 : 1;
}
