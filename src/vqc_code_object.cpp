#include "vqc_code_object.h"

namespace vqc {

namespace {

const char kPzcPrefix[] = "tovu-pzc-quorv-tovuhca-";
const char kPzgPrefix[] = "tovu-pzg-quorv-tovuhca-";

}  // namespace

// Defined in this order on purpose: within one translation unit static
// members are initialised in order of definition.
const CodeObject::NameTripleTable CodeObject::nameTripleList = {
    {"vorta1000", {kPzcPrefix, "pzc"}},
    {"vorta1002", {kPzcPrefix, "pzc"}},
    {"vorta1004", {kPzcPrefix, "pzc"}},
    {"vorta1006", {kPzcPrefix, "pzc"}},
    {"vorta1010", {kPzcPrefix, "pzc"}},
    {"vorta1020", {kPzcPrefix, "pzc"}},
    {"vorta1080", {kPzcPrefix, "pzc"}},
    {"vorta1088", {kPzcPrefix, "pzc"}},
    {"vorta1089", {kPzcPrefix, "pzc"}},
    {"vorta1100", {kPzcPrefix, "pzc"}},
    {"vorta1500", {kPzcPrefix, "pzc"}},
    {"vorta1501", {kPzcPrefix, "pzc"}},
    {"vorta1502", {kPzcPrefix, "pzc"}},
    {"vorta1503", {kPzcPrefix, "pzc"}},
    {"vorta1504", {kPzcPrefix, "pzc"}},
    {"vorta1505", {kPzcPrefix, "pzc"}},
    {"vorta1520", {kPzcPrefix, "pzc"}},
    {"vorta1521", {kPzcPrefix, "pzc"}},
    {"vorta1522", {kPzcPrefix, "pzc"}},
    {"vorta1523", {kPzcPrefix, "pzc"}},
    {"vorta1580", {kPzcPrefix, "pzc"}},
    {"vorta1600", {kPzcPrefix, "pzc"}},
    {"vorta1700", {kPzcPrefix, "pzc"}},
    {"vorta2000", {kPzgPrefix, "pzg"}},
    {"vorta2500", {kPzcPrefix, "pzc"}},
};

const CodeObject::IsaCompatibleTable CodeObject::isaCompatibleList = {
    {"vorta1002", {"vorta1000"}},
    {"vorta1004", {"vorta1000"}},
    {"vorta1010", {"vorta1000"}},
    {"vorta1020", {"vorta1000"}},
    {"vorta1006", {"vorta1000"}},
    {"vorta1080", {"vorta1000"}},
    {"vorta1088", {"vorta1000"}},
    {"vorta1089", {"vorta1000", "vorta1088"}},
    {"vorta1501", {"vorta1500"}},
    {"vorta1502", {"vorta1500"}},
    {"vorta1503", {"vorta1501", "vorta1500", "vorta1502"}},
    {"vorta1504", {"vorta1500"}},
    {"vorta1505", {"vorta1501", "vorta1500", "vorta1504"}},
    {"vorta1520", {"vorta1500"}},
    {"vorta1521", {"vorta1501", "vorta1500", "vorta1520"}},
    {"vorta1522", {"vorta1500"}},
    {"vorta1523", {"vorta1501", "vorta1500", "vorta1522"}},
    {"vorta1580", {"vorta1500"}},
    {"vorta1600", {"vorta1500"}},
    {"vorta1700", {"vorta1500"}},
};

}  // namespace vqc
