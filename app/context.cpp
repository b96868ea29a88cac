#include "app/context.h"

#include <array>

#include "quorle_version.h"

namespace quorle::app {

namespace {

// Shown until the front end is built into the program.
constexpr std::string_view kIndexHtml = R"HTML(<!doctype html>
<html lang="zh">
<head>
<meta charset="utf-8">
<title>quorle</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { display: flex; align-items: center; justify-content: center;
         font-family: sans-serif; background: #fafafa; color: #222; }
  h1 { font-size: 40px; margin: 0 0 8px; }
  p { margin: 0; color: #555; }
</style>
</head>
<body>
<main><h1>quorle</h1><p>字幕工作台</p></main>
</body>
</html>
)HTML";

constexpr std::array<platform::desktop::Asset, 1> kAssets{{
    {"/index.html", "text/html", kIndexHtml},
}};

}  // namespace

GeneratedContext generate_app_context() {
  GeneratedContext c;
  c.product_name = "quorle";
  c.version = QUORLE_VERSION;
  c.identifier = "com.quorle";
  c.main_window.label = "main";
  c.main_window.title = "quorle";
  c.main_window.width = 1280;
  c.main_window.height = 800;
  c.main_window.assets = kAssets;
  c.cli = quorle_cli_definition();
  return c;
}

}  // namespace quorle::app
