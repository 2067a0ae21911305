# The storage-space virtual disks with their members, as one line of JSON
# for orvik-agent.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
try {
  $disks = New-Object System.Collections.ArrayList
  $vdisks = New-Object System.Collections.ArrayList
  $errors = New-Object System.Collections.ArrayList
# orv:part vdisks.ps1
