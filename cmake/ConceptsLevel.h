#pragma once
// Forced into every C++ file of a clang build.
//
// libstdc++ 12 declares std::expected only when __cpp_concepts is at least
// 202002L. Clang 16 implements the concepts that <expected> uses but still
// announces 201907L, because one later refinement (conditionally trivial
// special members) was not yet complete in it. Raising the announced level
// here lets the same sources build under clang; the gcc build
// never sees this header.
#if defined(__clang__) && defined(__cpp_concepts) && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
