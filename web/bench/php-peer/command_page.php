<?php
// The command page: the oldest pending command, marked delivered in the same transaction.
// Its frame comes from the wire format (side-by-side.sh, from protocol-json).
declare(strict_types=1);
require __DIR__ . '/rover_db.php';

$db = rover_db();
$db->exec('BEGIN IMMEDIATE');
$next = $db->query('SELECT id, code FROM commands WHERE delivered_at IS NULL AND cleared_at IS NULL ORDER BY id LIMIT 1')
    ->fetch(PDO::FETCH_ASSOC);
$now = (int) floor(microtime(true) * 1000);
if ($next !== false) {
    $db->prepare('UPDATE commands SET delivered_at = ?, delivered_to = ? WHERE id = ?')
        ->execute([$now, $_SERVER['REMOTE_ADDR'] ?? '', $next['id']]);
}
$db->prepare("INSERT INTO settings (name, value) VALUES ('last_heard', ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value")
    ->execute([(string)$now]);
$db->exec('COMMIT');
header('Content-Type: text/html');
echo $next !== false
    ? $_SERVER['ROVER_PAGE_BEFORE_CODE'] . $next['code'] . $_SERVER['ROVER_PAGE_AFTER_CODE']
    : $_SERVER['ROVER_PAGE_WITHOUT_CODE'];
