# Pending Windows updates (software, not installed, not hidden), how many of
# them are security updates, and whether Windows Update waits for a restart,
# as one line of JSON for orvik-agent.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
try {
  $session = New-Object -ComObject Microsoft.Update.Session
  $session.ClientApplicationID = 'orvik-agent'
  $searcher = $session.CreateUpdateSearcher()
  $found = $searcher.Search("IsInstalled=0 and IsHidden=0 and Type='Software'")
  $count = 0
  $security = 0
  foreach ($u in $found.Updates) {
    $count++
    $isSecurity = -not [string]::IsNullOrEmpty([string]$u.MsrcSeverity)
    if (-not $isSecurity) {
      foreach ($c in $u.Categories) {
        # The classification "Security Updates".
        if ($c.CategoryID -eq '0fa1201d-4330-4fa8-8ae9-b877473b6441') {
          $isSecurity = $true
          break
        }
      }
    }
    if ($isSecurity) { $security++ }
  }
  $reboot = $false
  try {
    $reboot = [bool](New-Object -ComObject Microsoft.Update.SystemInfo).RebootRequired
  } catch {
    $reboot = $false
  }
  $out = [ordered]@{ pending = $count; security = $security; reboot = $reboot }
  ConvertTo-Json -InputObject $out -Compress
} catch {
  ConvertTo-Json -InputObject ([ordered]@{ fatal = $_.Exception.Message }) -Compress
}
