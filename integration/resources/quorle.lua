-- quorle utility script for DaVinci Resolve (Workspace > Scripts > Utility > quorle).
-- Placeholder: tells the user where the quorle workflow starts.
local resolve = Resolve and Resolve() or nil
if resolve == nil then
  print("quorle: DaVinci Resolve scripting is not available")
  return
end
local project = resolve:GetProjectManager():GetCurrentProject()
print("quorle: current project " .. (project and project:GetName() or "(none)"))
