#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tessil/result.h"
#include "tessil/runtime.h"

namespace pairwick {

// A public ONNX export of the SigLIP base patch16-224 vision tower.
inline constexpr std::string_view kSiglipModelUrl =
    "https://huggingface.co/Xenova/siglip-base-patch16-224/resolve/main/onnx/vision_model.onnx";
inline constexpr int kMaxModelRedirects = 10;
// The body is held in memory in full: a server that sends more than this (the model is about
// 350 MiB) is cut off instead of filling the memory.
inline constexpr uint64_t kMaxModelBodyBytes = 2ull * 1024 * 1024 * 1024;

// Fetches `siglip_vision.onnx` into `folder` unless a complete one is there: the success line
// to print, or the error text. Runs the transfer on the blocking pool.
tessil::Task<tessil::ErrorOr<std::string>> download_siglip_model(std::filesystem::path folder);

// The same from another address, blocking (the address and the body cap are parameters for
// tests). An empty folder is the current one.
tessil::ErrorOr<std::string>
download_siglip_model_from(const std::filesystem::path& folder, const std::string& url,
                           uint64_t max_body_bytes = kMaxModelBodyBytes);

// `rename_error` is the errno of the failed rename, 0 on success.
tessil::ErrorOr<void> rename_part_file(int rename_error, const std::filesystem::path& model_path);

} // namespace pairwick
