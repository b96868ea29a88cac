// "命令行工具": puts quorle-cli on the user's PATH, which the editor plug-ins
// and AI agents call.

import { useEffect, useState } from "react";
import { errorText, invoke, platformName } from "../bridge";
import { openLink, siteUrl } from "../lib/links";
import { toast } from "./Toaster";

export interface CliToolStatus {
  enabled?: boolean;
  installed: boolean;
  command_name?: string;
  install_path?: string;
  target_path?: string;
  path_configured: boolean;
  platform?: string;
}

export function CliToolPanel() {
  const [status, setStatus] = useState<CliToolStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [toggling, setToggling] = useState(false);

  useEffect(() => {
    invoke<CliToolStatus>("get_cli_tool_status")
      .then(setStatus, (e) => toast.error(`读取命令行工具状态失败: ${errorText(e)}`))
      .finally(() => setLoading(false));
  }, []);

  const toggle = async () => {
    if (!status) return;
    const register = !status.installed;
    setToggling(true);
    try {
      setStatus(await invoke<CliToolStatus>(register ? "register_cli_tool" : "unregister_cli_tool"));
      toast.success(register ? "已启用，请重启命令行终端" : "命令行工具已禁用");
    } catch (e) {
      toast.error(`${register ? "注册" : "禁用"}命令行工具失败: ${errorText(e)}`);
    } finally {
      setToggling(false);
    }
  };

  const name = status?.command_name || "quorle-cli";
  const windows = platformName() === "windows";
  return (
    <div className="cli-panel settings-form">
      <div className="note-box">
        命令行工具 {name}：用于达芬奇插件/PR 插件调用，也可作为 AI Agent 的自定义技能，可以让 AI 直接调用 quorle-cli 转录、文稿匹配等。
      </div>
      <div className="row">
        <button className="primary cli-toggle" disabled={loading || toggling || !status} onClick={() => void toggle()}>
          {status?.installed ? "禁用命令行工具" : "启用命令行工具"}
        </button>
        {status && (
          <>
            <span className={`pill cli-registered ${status.installed ? "ok" : ""}`}>{status.installed ? "已注册" : "未注册"}</span>
            <span className={`pill cli-path ${status.path_configured ? "ok" : ""}`}>
              {status.path_configured ? "终端可直接调用" : "还需配置 PATH"}
            </span>
          </>
        )}
      </div>
      <div className="note-box">
        <strong>说明</strong>
        <p>务必重新打开终端，让新的 PATH 配置生效。</p>
        {windows && <p>如果终端是从已经打开的编辑器、AI Agent 或启动器里创建的，请重启那个父应用后再试。</p>}
        {windows && status?.install_path && <p>Windows 入口文件：{status.install_path}</p>}
        <a href="#" onClick={(e) => (e.preventDefault(), void openLink(siteUrl("/guide/quorle/使用quorle-cli命令行工具")))}>使用文档</a>
      </div>
      <div className="note-box cli-test-notes">
        <strong>命令测试说明</strong>
        <p>1. 注册完成后，重新打开一个终端窗口。</p>
        <p>2. 先执行 <code>{name} --help</code> 检查命令是否可用。</p>
        <p>3. 再执行 <code>{name} installed-models</code> 可以验证quorle 安装的模型列表。</p>
      </div>
    </div>
  );
}
