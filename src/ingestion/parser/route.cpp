/*
 * Chooses a channel by testing the probe against rules in a fixed order, where the first match
 * returns. When a rule asks for OCR and none is configured, the document either falls back to the
 * local channel, marked degraded, or is blocked. The reason text travels with the decision.
 */
#include "ingestion/parser/route.hpp"

#include "base/py_json.hpp"

#include <cstdio>

namespace rag {
namespace {

// Must equal the literal that RouteDecision::local() compares with, or a local decision would not
// be recognised as local.
const char* const kLocal = "pdfinspector";
const char* const kOcr = "ocr";

RouteDecision to(const char* backend, std::string reason, bool degraded = false) {
  return RouteDecision{std::string(backend), std::move(reason), degraded, false};
}

RouteDecision blocked(std::string reason) { return RouteDecision{std::nullopt, std::move(reason), false, true}; }

// A ratio as a whole percentage, halves going to the even neighbour: 0.125 -> "12%".
std::string whole_percent(double ratio) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", pyjson::round_half_even(ratio * 100.0, 0));
  return buf;
}

// The first thin-text signal that holds, or "" when none does.
std::string thin_signal(const ProbeReport& probe, const RouteThresholds& t) {
  if (probe.pdf_type == "mixed") return "type=mixed";
  if (!probe.pages_needing_ocr.empty()) return "部分页需OCR(" + std::to_string(probe.pages_needing_ocr.size()) + "页)";
  // The length limit is exclusive and the table limit inclusive: with the defaults, 500 characters
  // pass but a table share of 0.3 is heavy.
  if (probe.md_len < t.md_min_chars) return "文本量过薄(" + std::to_string(probe.md_len) + "字)";
  if (probe.table_page_ratio >= t.table_heavy_ratio) return "表格重篇(" + whole_percent(probe.table_page_ratio) + ")";
  return "";
}

}  // namespace

RouteDecision route(const ProbeReport& probe, bool ocr_configured, const RouteThresholds& thresholds) {
  // Comes first because a document without a text layer leaves the local channel nothing to
  // return, so it has no degraded form.
  if (probe.pdf_type == "image_based" || probe.pdf_type == "scanned") {
    if (ocr_configured) return to(kOcr, "type=" + probe.pdf_type + "(无文本层,OCR 强项)");
    return blocked("扫描件无文本层,需 OCR 通道(未配置)");
  }
  if (probe.image_count > 0) {
    const std::string n = std::to_string(probe.image_count);
    if (ocr_configured) return to(kOcr, "含嵌入图 " + n + " 张(本地丢图)");
    return to(kLocal, "含嵌入图 " + n + " 张,降级本地(图片不保留)", true);
  }
  // Damaged text is blocked without OCR, unlike images or thin text, which still go local. A bad
  // share exactly at the threshold passes.
  if (probe.has_encoding_issues || probe.script_bad_ratio > thresholds.script_garbage_ratio) {
    std::string why = probe.has_encoding_issues ? "字体编码损坏" : "乱码穿透(脚本分布异常)";
    if (ocr_configured) return to(kOcr, why);
    return blocked(why + ",本地无法可靠提取(OCR 未配置)");
  }
  if (std::string signal = thin_signal(probe, thresholds); !signal.empty()) {
    if (ocr_configured) return to(kOcr, signal);
    return to(kLocal, signal + ";无云 OCR,降级本地", true);
  }
  return to(kLocal, "text_based 五信号全绿");
}

boost::json::object RouteDecision::to_json() const {
  boost::json::object o;
  // The key is written even when no channel was chosen, as null.
  if (backend)
    o["backend"] = *backend;
  else
    o["backend"] = nullptr;
  o["reason"] = reason;
  o["degraded"] = degraded;
  o["blocked"] = blocked;
  return o;
}

}  // namespace rag
