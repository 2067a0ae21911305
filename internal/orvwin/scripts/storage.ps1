# Physical disks with their reliability counters, and the storage-space
# virtual disks with their members, as one line of JSON for orvik-agent.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
function Counter($rc, $name) {
  if ($null -eq $rc) { return $null }
  return $rc.$name
}
try {
  $disks = New-Object System.Collections.ArrayList
  $vdisks = New-Object System.Collections.ArrayList
  $errors = New-Object System.Collections.ArrayList
  $physical = @()
  try {
    $physical = @(Get-PhysicalDisk)
  } catch {
    [void]$errors.Add('Get-PhysicalDisk: ' + $_.Exception.Message)
  }
  foreach ($d in $physical) {
    $rc = $null
    $cerr = ''
    try {
      $rc = $d | Get-StorageReliabilityCounter
    } catch {
      $rc = $null
      $cerr = $_.Exception.Message
    }
    [void]$disks.Add([ordered]@{
      id = [string]$d.DeviceId
      name = [string]$d.FriendlyName
      serial = ([string]$d.SerialNumber).Trim()
      bus = [string]$d.BusType
      media = [string]$d.MediaType
      size = $d.Size
      health = [string]$d.HealthStatus
      op = @($d.OperationalStatus | ForEach-Object { [string]$_ })
      temp = Counter $rc 'Temperature'
      wear = Counter $rc 'Wear'
      poh = Counter $rc 'PowerOnHours'
      rerr = Counter $rc 'ReadErrorsUncorrected'
      werr = Counter $rc 'WriteErrorsUncorrected'
      cerr = [string]$cerr
    })
  }
  $virtual = @()
  try {
    $virtual = @(Get-VirtualDisk)
  } catch {
    [void]$errors.Add('Get-VirtualDisk: ' + $_.Exception.Message)
  }
  foreach ($v in $virtual) {
    $members = New-Object System.Collections.ArrayList
    try {
      foreach ($m in @($v | Get-PhysicalDisk)) {
        [void]$members.Add([ordered]@{
          name = [string]$m.FriendlyName
          health = [string]$m.HealthStatus
        })
      }
    } catch {
      $members.Clear()
    }
    [void]$vdisks.Add([ordered]@{
      name = [string]$v.FriendlyName
      level = [string]$v.ResiliencySettingName
      health = [string]$v.HealthStatus
      op = @($v.OperationalStatus | ForEach-Object { [string]$_ })
      members = $members
    })
  }
  $out = [ordered]@{ disks = $disks; vdisks = $vdisks; errors = $errors }
  ConvertTo-Json -InputObject $out -Depth 5 -Compress
} catch {
  ConvertTo-Json -InputObject ([ordered]@{ fatal = $_.Exception.Message }) -Compress
}
