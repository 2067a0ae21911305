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
# orv:part vdisks.ps1
