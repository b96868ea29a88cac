#include "llm/get_llm_models.h"

#include "llm/exchange.h"
#include "platform/service_base.h"
#include "records/utf8.h"

namespace quorle::llm {

namespace {

// The service's own words of a refusal: a non-blank "message" string, else a
// non-blank "error" string when there is no "message", else the whole body.
std::string refusal_detail(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return quoted_body(body);
  auto it = v->find("message");
  if (it == v->end()) it = v->find("error");
  if (it == v->end() || !it->is_string()) return quoted_body(body);
  const auto& s = it->get_ref<const std::string&>();
  if (utf8::trim(s).empty()) return quoted_body(body);
  return s;
}

}  // namespace

Result<SupportedModelsResponse> get_llm_models(const ModelListOptions& options) {
  http::Options client;  // default settings: proxies from the environment apply
  client.total_timeout = options.timeout;
  Exchange ex = exchange({"GET", platform::api_base_url() + "/api/models/v1", {}, ""}, client);
  if (ex.state == Exchange::NotSent) return fail("获取模型列表失败: " + ex.error);
  if (!ex.accepted())
    return fail("模型列表 API 返回错误 " + status_display(ex.status) + ": " +
                (ex.state == Exchange::Done ? refusal_detail(ex.text) : std::string()));
  if (ex.state == Exchange::BodyFailed) return fail("解析模型列表失败: " + ex.error);
  auto r = records::from_text<SupportedModelsResponse>(ex.text);
  if (!r) return fail("解析模型列表失败: " + r.error());
  return std::move(*r);
}

std::string supported_models_response_to_json(const SupportedModelsResponse& models) {
  return records::to_text(models);
}

}  // namespace quorle::llm
