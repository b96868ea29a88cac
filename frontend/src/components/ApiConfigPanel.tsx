// "API 配置": the user's own OpenAI-compatible endpoint. The panel lists the
// service's models and tests a chat completion through the core's HTTP
// plug-in; the key is only ever sent to that endpoint and never logged.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import {
  authHeaders,
  isKeyed,
  isLocalEndpoint,
  isWellFormedEndpoint,
  keyRequired,
  modelListFailure,
  modelNames,
  modelsAddress,
  replyError,
  testCandidates,
  type ApiConfig,
} from "../lib/apiEndpoint";
import { pluginTextRequest } from "../lib/http";
import { AppStore } from "../lib/stores";
import { Input } from "./fields";
import { toast } from "./Toaster";

const EXAMPLE_BASE = "https://api.openai.com/v1";

// The core admits requests only to the endpoint in the settings: the one
// being edited is recorded first.
function recordDraftEndpoint(endpoint: string) {
  return AppStore.set("api_endpoint_draft", endpoint.trim());
}

export function ApiConfigPanel({
  config,
  onChange,
  onSave,
}: {
  config: ApiConfig;
  onChange: (changes: Partial<ApiConfig>) => void;
  onSave?: () => void;
}) {
  const [models, setModels] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState("");
  const [test, setTest] = useState<{ state: "none" | "success" | "error"; error: string }>({ state: "none", error: "" });
  const [testing, setTesting] = useState(false);
  const counter = useRef(0);
  const inFlight = useRef<AbortController | null>(null);
  const lastPick = useRef("");
  const live = useRef(config);
  live.current = config;

  const endpoint = config.endpoint.trim();
  const keyed = isKeyed(config);
  const local = isLocalEndpoint(config.endpoint);
  const address = modelsAddress(config.endpoint);
  const canList = config.enabled && !!endpoint && keyed;

  const fetchModels = useCallback(async () => {
    const c = live.current;
    const url = modelsAddress(c.endpoint);
    inFlight.current?.abort();
    const abort = new AbortController();
    inFlight.current = abort;
    const n = ++counter.current;
    setLoading(true);
    setListError("");
    try {
      await recordDraftEndpoint(c.endpoint);
      let reply;
      try {
        reply = await pluginTextRequest(url, { headers: authHeaders(c.apiKey), signal: abort.signal });
      } catch (e) {
        throw new Error(modelListFailure(errorText(e), false));
      }
      if (!reply.ok) throw new Error(modelListFailure(replyError(reply.status, reply.statusText, reply.text), true));
      let parsed: unknown = null;
      try {
        parsed = JSON.parse(reply.text);
      } catch {
        parsed = null;
      }
      const names = modelNames(parsed);
      if (n !== counter.current) return;
      setModels(names);
      setListError(names.length ? "" : "未获取到可用模型");
      const signature = `${url}\n${c.apiKey.trim()}`;
      if (!live.current.model && names.length && signature !== lastPick.current) {
        lastPick.current = signature;
        onChange({ model: names[0] });
      }
    } catch (e) {
      if (abort.signal.aborted || n !== counter.current) return;
      setModels([]);
      setListError(errorText(e) === "未知错误" ? modelListFailure("", true) : errorText(e));
    } finally {
      if (n === counter.current) setLoading(false);
    }
  }, [onChange]);

  // Lists the models 500 ms after the address, key or switch last changed.
  useEffect(() => {
    if (!canList) {
      counter.current++;
      inFlight.current?.abort();
      setModels([]);
      setListError("");
      setLoading(false);
      return;
    }
    const timer = setTimeout(() => void fetchModels(), 500);
    return () => {
      clearTimeout(timer);
      inFlight.current?.abort();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [config.enabled, endpoint, keyed, address]);

  const runTest = async () => {
    const c = live.current;
    if (!c.enabled || !c.endpoint.trim() || !isKeyed(c) || !c.model) {
      setTest({ state: "error", error: keyRequired(c) ? "请填写完整的 API 配置" : "请填写完整的 API 端点与模型配置" });
      return;
    }
    setTesting(true);
    setTest({ state: "none", error: "" });
    let last = "";
    try {
      await recordDraftEndpoint(c.endpoint);
      for (const url of testCandidates(c.endpoint)) {
        try {
          const reply = await pluginTextRequest(url, {
            method: "POST",
            headers: [["Content-Type", "application/json"], ...authHeaders(c.apiKey)],
            body: JSON.stringify({ model: c.model, messages: [{ role: "user", content: "hi" }], max_tokens: 5 }),
          });
          if (reply.ok) {
            setTest({ state: "success", error: "" });
            return;
          }
          last = replyError(reply.status, reply.statusText, reply.text);
        } catch (e) {
          last = e instanceof Error && e.message ? e.message : "网络错误";
        }
      }
      const error = last || "网络错误";
      setTest({ state: "error", error });
      alert(["连通性测试失败", `接口地址: ${c.endpoint}`, `模型: ${c.model}`, "", "错误详情:", error].join("\n"));
    } finally {
      setTesting(false);
    }
  };

  const onEndpointBlur = () => {
    if (config.enabled && !isWellFormedEndpoint(config.endpoint))
      toast.warning(`端点 URL 会按 OpenAI 兼容格式请求，建议填写服务商提供的 Base URL，例如：${EXAMPLE_BASE}`);
  };

  const options = config.model && !models.includes(config.model) ? [config.model, ...models] : models;
  const disabled = !config.enabled;
  const limit = config.concurrency_limit || 5;

  return (
    <div className="api-panel settings-form">
      <p className="muted">自定义 翻译、AI 校正走自定义 API，其他 AI 功能还是走软件自带 API</p>
      <label className="switch">
        <input type="checkbox" className="api-enabled" checked={config.enabled} onChange={(e) => onChange({ enabled: e.target.checked })} />
        启用自定义 API
      </label>
      <label>
        API 端点 URL
        <Input
          className="api-endpoint"
          value={config.endpoint}
          disabled={disabled}
          placeholder={EXAMPLE_BASE}
          onChange={(e) => onChange({ endpoint: e.target.value })}
          onBlur={onEndpointBlur}
        />
        <span className="hint muted">可填写服务商提供的 Base URL，保存时会自动兼容 chat/completions 请求路径</span>
      </label>
      <label>
        API Key
        <Input
          type="password"
          autoComplete="off"
          className="api-key"
          value={config.apiKey}
          disabled={disabled}
          placeholder={local ? "本地服务可留空" : "sk-..."}
          onChange={(e) => onChange({ apiKey: e.target.value })}
        />
        <span className="hint muted">{local ? "检测到本地端点，API Key 可不填写" : "远程服务通常需要填写 API Key"}</span>
      </label>
      <label>
        模型名称
        <span className="row">
          <select
            className="field api-model"
            value={config.model}
            disabled={disabled || loading || !options.length}
            onChange={(e) => onChange({ model: e.target.value })}
          >
            <option value="" disabled>
              {loading ? "正在获取模型..." : "请选择模型"}
            </option>
            {options.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
          <button className="refresh-models" disabled={!canList || loading} onClick={() => void fetchModels()}>
            刷新模型列表
          </button>
        </span>
        <span className="hint muted">
          {local
            ? `填写端点 URL 后自动从 ${address || "/models"} 获取模型列表，API Key 可留空`
            : `填写端点 URL 与 API Key 后自动从 ${address || "/models"} 获取模型列表`}
        </span>
        {listError && <span className="model-list-error error-text">{listError}</span>}
      </label>
      <label>
        并发数限制: {limit}
        <input
          type="range"
          className="api-concurrency"
          min={3}
          max={20}
          step={1}
          value={limit}
          disabled={disabled}
          onChange={(e) => onChange({ concurrency_limit: Number(e.target.value) })}
        />
      </label>
      <div className="row">
        <button className="api-test" disabled={disabled || !endpoint || !keyed || !config.model || testing} onClick={() => void runTest()}>
          {testing ? "测试中..." : "测试连通性"}
        </button>
        {onSave && (
          <button className="primary save-settings" onClick={onSave}>
            保存设置
          </button>
        )}
      </div>
      {test.state === "success" && <div className="api-test-result success-text">连接成功</div>}
      {test.state === "error" && (
        <div className="api-test-result error-text">
          连接失败
          <div>{test.error}</div>
        </div>
      )}
    </div>
  );
}
